/*
 * Tests QVMasterHealthServer. Its master report runs a table of component checks obtained from a
 * factory and turns each pass or fail into one bool field of SystemdServicesReport. FakeChecks
 * keeps the names and order of MasterChecks() but swaps in checks driven by one flag, and it
 * counts the calls. The fixture reads the server's log records back as JSON. The last test
 * registers the same server object as both the standard Health service and the QVMasterHealth
 * service on a real gRPC server and calls each over a channel.
 */
#include "report/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/memory_sink.h"

namespace qvmh::report {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Report = ::qvmasterhealth::SystemdServicesReport;

// The eight components with fake checks that pass or fail as told, and count calls.
struct FakeChecks {
  // Every check reads healthy when it runs, so setting it before a report changes all eight
  // results together.
  bool healthy = true;
  std::atomic<int> calls{0};
  std::vector<ComponentCheck> Table() {
    std::vector<ComponentCheck> table = MasterChecks();
    for (auto& c : table) {
      // Each check captures its own component name, so a failure message reads "<name> is down",
      // for example "etcd is down".
      c.check = [this, name = c.name](const log::Logger&) -> errors::Status {
        ++calls;
        if (healthy) return {};
        return errors::Fail(errors::Error::New(std::string(name) + " is down"));
      };
    }
    return table;
  }
};

class MasterReportTest : public ::testing::Test {
 protected:
  std::shared_ptr<qvmh::testing::MemorySink> sink = std::make_shared<qvmh::testing::MemorySink>();
  FakeChecks fake;
  // fake is declared before server, so it is initialized first and destroyed last. The factory
  // lambda, and each check that captures FakeChecks by this, can use it for the server's whole
  // life.
  QVMasterHealthServer server{log::NewLogger(false, {sink}, {}), [this] { return fake.Table(); }};

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : sink->Records()) out.push_back(nlohmann::json::parse(r));
    return out;
  }
  // The fields follow a fixed order, so they can be compared with a vector of eight bools.
  static std::vector<bool> Fields(const Report& r) {
    return {r.control_plane_healthy(), r.kube_proxy_healthy(), r.etcd_healthy(), r.csr_node_approver_healthy(),
            r.qv_master_adm_healthy(), r.qv_master_crypt_healthy(), r.qv_state_keeper_healthy(),
            r.cluster_autoscaler_healthy()};
  }
};

TEST_F(MasterReportTest, AllHealthyFillsEveryFieldAndLogsNoFailure) {
  ::qvmasterhealth::GetReportTask task;
  task.set_task_id("t-42");
  auto r = server.MasterReport(ctx::Context::Background(), task);
  EXPECT_EQ(r.task_id(), "t-42");
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(r.message(), "");
  EXPECT_THAT(Fields(r.report().systemd_services()), ElementsAreArray(std::vector<bool>(8, true)));
  // Each of the eight checks runs exactly once per report.
  EXPECT_EQ(fake.calls, 8);
  auto records = Records();
  // A healthy report logs only its request record, which carries the task id.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "get master health report");
  EXPECT_EQ(records[0]["task_id"], "t-42");
}

TEST_F(MasterReportTest, FailingComponentsAreFalseFieldsNotAFailedCall) {
  fake.healthy = false;
  // An empty task gives an empty task_id in both the response and the logs.
  auto r = server.MasterReport(ctx::Context::Background(), {});
  EXPECT_EQ(r.task_id(), "");
  // Failed components do not fail the call: code stays 0 and message stays empty.
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(r.message(), "");
  ASSERT_TRUE(r.has_report());
  EXPECT_THAT(Fields(r.report().systemd_services()), ElementsAreArray(std::vector<bool>(8, false)));
  std::vector<std::string> warned;
  for (const auto& rec : Records()) {
    EXPECT_EQ(rec["task_id"], "") << "an absent task id is logged empty";
    if (rec["level"] == "warn") {
      warned.push_back(rec["msg"]);
      // The component name is the message up to its first space. For example, "etcd healthcheck
      // failed" yields "etcd", which must match the error "etcd is down".
      EXPECT_EQ(rec["error"], rec["msg"].get<std::string>().substr(0, rec["msg"].get<std::string>().find(' ')) +
                                  " is down");
    }
  }
  // The warnings follow the check table's order, which differs from the order of the report fields
  // (csr-node-approver comes second here).
  EXPECT_THAT(warned, ElementsAreArray({"control-plane healthcheck failed", "csr-node-approver healthcheck failed",
                                        "kube-proxy healthcheck failed", "etcd healthcheck failed",
                                        "qv-master-adm healthcheck failed", "qv-master-crypt healthcheck failed",
                                        "qv-state-keeper healthcheck failed", "cluster-autoscaler healthcheck failed"}));
}

TEST_F(MasterReportTest, CallCancelledOnArrivalRunsNoCheck) {
  // The context is cancelled before the call, so the server sees the cancellation on arrival.
  auto [call, cancel] = ctx::Context::Background().WithCancel();
  cancel();
  ::qvmasterhealth::GetReportTask task;
  task.set_task_id("t-1");
  auto r = server.MasterReport(call, task);
  EXPECT_EQ(r.task_id(), "t-1");
  // Cancellation yields code 1 and a fixed message, runs no check and builds no report.
  EXPECT_EQ(r.code(), 1u);
  EXPECT_EQ(r.message(), "client cancelled request");
  EXPECT_FALSE(r.has_report());
  EXPECT_EQ(fake.calls, 0);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["msg"], "client cancelled request");

  // HealthOf depends only on the context: UNKNOWN for a cancelled one, SERVING otherwise.
  EXPECT_EQ(server.HealthOf(call).status(), grpc::health::v1::HealthCheckResponse::UNKNOWN);
  EXPECT_EQ(server.HealthOf(ctx::Context::Background()).status(), grpc::health::v1::HealthCheckResponse::SERVING);
}

TEST_F(MasterReportTest, BothServicesOverARealServer) {
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the OS choose a port. The chosen port is written into port once BuildAndStart
  // runs.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // The server derives from both service bases. Each static_cast picks the base whose address
  // RegisterService gets.
  builder.RegisterService(static_cast<grpc::health::v1::Health::Service*>(&server));
  builder.RegisterService(static_cast<::qvmasterhealth::QVMasterHealth::Service*>(&server));
  auto running = builder.BuildAndStart();
  ASSERT_NE(running, nullptr);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(5); };

  auto health = grpc::health::v1::Health::NewStub(channel);
  // Check answers SERVING for any service name, including an empty one and an unknown one.
  for (const char* name : {"", "qvmasterhealth.QVMasterHealth", "anything at all"}) {
    grpc::ClientContext c;
    c.set_deadline(deadline());
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(name);
    grpc::health::v1::HealthCheckResponse resp;
    ASSERT_TRUE(health->Check(&c, req, &resp).ok());
    EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING) << name;
  }
  {
    grpc::ClientContext c;
    c.set_deadline(deadline());
    grpc::health::v1::HealthListResponse resp;
    auto s = health->List(&c, {}, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "Listing is not supported");
  }
  {
    grpc::ClientContext c;
    c.set_deadline(deadline());
    auto reader = health->Watch(&c, {});
    grpc::health::v1::HealthCheckResponse resp;
    // Watch finishes without sending a message, so the first Read returns false.
    EXPECT_FALSE(reader->Read(&resp)) << "nothing is sent";
    auto s = reader->Finish();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "Watching is not supported");
  }
  auto master = ::qvmasterhealth::QVMasterHealth::NewStub(channel);
  {
    grpc::ClientContext c;
    c.set_deadline(deadline());
    ::qvmasterhealth::GetReportTask task;
    task.set_task_id("over-the-wire");
    ::qvmasterhealth::GetReportResponse resp;
    ASSERT_TRUE(master->GetHealthReport(&c, task, &resp).ok());
    EXPECT_EQ(resp.task_id(), "over-the-wire");
    EXPECT_TRUE(resp.report().systemd_services().etcd_healthy());
  }
  {
    grpc::ClientContext c;
    c.set_deadline(deadline());
    ::qvmasterhealth::GetNodeReportTask task;
    task.set_task_id("n-1");
    ::qvmasterhealth::GetNodeReportResponse resp;
    ASSERT_TRUE(master->GetNodeHealthReport(&c, task, &resp).ok()) << "outcomes travel in code, not as gRPC errors";
    EXPECT_EQ(resp.task_id(), "n-1");
    // A node report fails inside the response body (code 13, non-empty message) while the RPC
    // status stays OK.
    EXPECT_EQ(resp.code(), 13u);
    EXPECT_FALSE(resp.message().empty());
  }
  // Shutdown waits for in-flight calls until the given deadline.
  running->Shutdown(deadline());
}

}  // namespace
}  // namespace qvmh::report
