// Wire-level rules of the protocol that peers rely on.
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/healthcheck/health_check.pb.h"
#include "pkg/qvmasterhealth/qv_master_health.grpc.pb.h"
#include "pkg/qvnodehealth/qv_node_health.grpc.pb.h"

namespace {

// Reflection and name-based lookup see the file paths and full service names stored in the
// generated descriptors, so moving or renaming a .proto file or service changes what these return.
TEST(ProtocolFiles, DescriptorsCarryThePublishedFileAndServiceNames) {
  EXPECT_EQ(healthcheck::CiliumComponents::descriptor()->file()->name(), "pkg/healthcheck/health_check.proto");
  EXPECT_EQ(qvnodehealth::GetReportTask::descriptor()->file()->name(), "pkg/qvnodehealth/qv_node_health.proto");
  EXPECT_EQ(qvmasterhealth::GetReportTask::descriptor()->file()->name(),
            "pkg/qvmasterhealth/qv_master_health.proto");
  EXPECT_EQ(grpc::health::v1::HealthCheckRequest::descriptor()->file()->name(), "grpc/health/v1/health.proto");

  const auto* master = qvmasterhealth::GetReportTask::descriptor()->file()->FindServiceByName("QVMasterHealth");
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->full_name(), "qvmasterhealth.QVMasterHealth");
  // The count is asserted before method(i) is indexed, so the index checks below stay in range;
  // they also fix the method order.
  ASSERT_EQ(master->method_count(), 3);
  EXPECT_EQ(master->method(0)->name(), "GetHealthReport");
  EXPECT_EQ(master->method(1)->name(), "GetNodesHealthReports");
  EXPECT_EQ(master->method(2)->name(), "GetNodeHealthReport");

  const auto* health = grpc::health::v1::HealthCheckRequest::descriptor()->file()->FindServiceByName("Health");
  ASSERT_NE(health, nullptr);
  // The standard Health descriptor declares List and Watch as well as Check, so a server that
  // registers it has to answer them.
  EXPECT_NE(health->FindMethodByName("List"), nullptr);
  EXPECT_NE(health->FindMethodByName("Watch"), nullptr);
}

// A message-typed field has presence. Calling mutable_need_check_cilium() marks it set even when
// every flag inside is false, so it is written as an empty length-delimited field. The untouched
// message writes no bytes.
TEST(ProtocolWire, PresentEmptyMessageDiffersFromAbsent) {
  qvmasterhealth::GetNodeReportTask absent;
  qvmasterhealth::GetNodeReportTask present;
  present.mutable_need_check_cilium();  // all four flags false

  EXPECT_EQ(absent.SerializeAsString(), "");
  EXPECT_EQ(present.SerializeAsString(), std::string("\x1a\x00", 2)) << "field 3, length 0";

  qvmasterhealth::GetNodeReportTask decoded;
  ASSERT_TRUE(decoded.ParseFromString(present.SerializeAsString()));
  EXPECT_TRUE(decoded.has_need_check_cilium());
  EXPECT_FALSE(decoded.need_check_cilium().agent());
  // ParseFromString clears the message before it parses, so parsing "" removes the presence left
  // by the previous parse.
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_FALSE(decoded.has_need_check_cilium());
  // An unset sub-message reads as its default instance, so a peer cannot tell all-false flags from
  // absent ones without has_.
  EXPECT_FALSE(decoded.need_check_cilium().hubble_relay()) << "an absent message reads as all false";
}

// Scalars and enums equal to zero are not serialized. The empty output shows that UNKNOWN is the
// zero enum value.
TEST(ProtocolWire, ZeroValuedScalarsAreNotSent) {
  qvnodehealth::CiliumServicesReport unknown;
  unknown.set_agent(healthcheck::UNKNOWN);
  unknown.set_hubble_relay(healthcheck::UNKNOWN);
  EXPECT_EQ(unknown.SerializeAsString(), "");

  qvnodehealth::CiliumServicesReport not_applicable;
  not_applicable.set_agent(healthcheck::NOT_APPLICABLE);
  not_applicable.set_operator_(healthcheck::NOT_APPLICABLE);
  not_applicable.set_envoy(healthcheck::NOT_APPLICABLE);
  not_applicable.set_hubble_relay(healthcheck::NOT_APPLICABLE);
  // NOT_APPLICABLE is non-zero (3, as checked below), so each of the four fields is written with
  // one tag byte and one value byte.
  EXPECT_EQ(not_applicable.SerializeAsString(), std::string("\x08\x03\x10\x03\x18\x03\x20\x03", 8));

  qvmasterhealth::GetReportResponse ok;
  ok.set_task_id("t-1");
  ok.set_code(0);
  ok.set_message("");
  // Only task_id survives: code 0 and the empty message are default values and are dropped.
  EXPECT_EQ(ok.SerializeAsString(), std::string("\x0a\x03t-1", 5)) << "code 0 and empty message are omitted";
  qvmasterhealth::GetReportResponse back;
  ASSERT_TRUE(back.ParseFromString(ok.SerializeAsString()));
  // Omitted fields read back as their defaults, so a receiver sees code 0 and an empty message,
  // not missing values.
  EXPECT_EQ(back.code(), 0u);
  EXPECT_EQ(back.message(), "");
  EXPECT_FALSE(back.has_report());
  // The absent report still reads through to a nested bool, which is false.
  EXPECT_FALSE(back.report().systemd_services().etcd_healthy());
}

TEST(ProtocolWire, EnumNamesConvertBothWays) {
  // The generated Name/Parse helpers map enum values to their declared names and back. Parse
  // returns false for unknown text.
  EXPECT_EQ(healthcheck::ComponentStatus_Name(healthcheck::SERVING), "SERVING");
  healthcheck::ComponentStatus s{};
  ASSERT_TRUE(healthcheck::ComponentStatus_Parse("NOT_APPLICABLE", &s));
  EXPECT_EQ(s, 3);
}

}  // namespace
