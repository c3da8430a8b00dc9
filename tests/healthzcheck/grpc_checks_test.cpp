/*
 * Runs the four daemon checks that take only a logger, plus HubbleRelay, against in-process gRPC
 * health servers. Each check reads its address from the published configuration, waits for READY
 * and makes one health Check; two of them choose plain or mTLS from files under the test root. A
 * health answer other than SERVING returns the check's sentinel with no error line. Transport and
 * RPC failures are logged once and returned wrapped. GRPCChecks creates pki/mtls under a temporary
 * root and points the path helpers there for its lifetime.
 */
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctx/context.h"
#include "file/path.h"
#include "grpcutil/server.h"
#include "healthzcheck/fixture.h"
#include "healthzcheck/healthzcheck.h"
#include "support/health_server.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace qvmh::healthzcheck {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using qvmh::testing::HealthServer;
using Health = grpc::health::v1::HealthCheckResponse;

// The check, the configuration key of its address, and its sentinel.
struct Target {
  std::string name;
  errors::Status (*check)(const log::Logger&);
  std::string section;
  const errors::Error* sentinel;
};

// Tests pick targets by index, so the order matters: 0 is CSRNodeApprover through 3 for
// QvStateKeeper.
const Target kTargets[] = {
    {"csr-node-approver", CSRNodeApprover, "csr_node_approver", &ErrNodeApproverNotHealthy},
    {"qv-master-adm", QvMasterAdm, "qv_master_adm", &ErrMasterAdmNotHealthy},
    {"qv-master-crypt", QvMasterCrypt, "qv_master_crypt", &ErrMasterCryptNotHealthy},
    {"qv-state-keeper", QvStateKeeper, "qv_state_keeper", &ErrStateKeeperNotHealthy},
};

class GRPCChecks : public CheckFixture {
 protected:
  // The mTLS directory exists from the start, so a missing file, not a missing directory, is the
  // usual absent case.
  GRPCChecks() { std::filesystem::create_directories(root.path() / "pki/mtls"); }

  static void Point(const Target& t, const std::string& address) {
    // Each call replaces the whole published configuration, so only the chosen target has an
    // address.
    UseConfig("grpc_healthzcheck:\n  ready_timeout: 1s\n  grpc_deadline: 2\n" + t.section + ":\n  address: " +
              address + "\n");
  }
  std::string MTLSFile(const std::string& name) const { return (root.path() / "pki/mtls" / name).string(); }
  // Overwriting lets a test install a file that an earlier step already placed.
  void Install(const std::string& from, const std::string& name) const {
    std::filesystem::copy_file(from, MTLSFile(name), std::filesystem::copy_options::overwrite_existing);
  }

  qvmh::testing::TempDir root;  // stands in for /etc/kubernetes
  file::ScopedRootDirForTesting root_seam{root.path().string()};
};

TEST_F(GRPCChecks, AnswersMapToNoErrorOrTheSentinelWithoutLogLines) {
  HealthServer server({.setup = grpcutil::NewInsecureServer()});
  for (const auto& t : kTargets) {
    Point(t, server.address());
    for (auto status : {Health::SERVING, Health::NOT_SERVING, Health::UNKNOWN, Health::SERVICE_UNKNOWN}) {
      server.SetStatus(status);
      // A fresh sink per status means Lines() shows only this call's records.
      Clear();
      auto result = t.check(logger);
      if (status == Health::SERVING) {
        EXPECT_TRUE(result.has_value()) << t.name;
      } else {
        ASSERT_FALSE(result.has_value()) << t.name;
        EXPECT_TRUE(result.error().Is(*t.sentinel)) << t.name;
        EXPECT_EQ(result.error().Text(), t.name + " daemon is not healthy");
        EXPECT_EQ(result.error().Cause(), nullptr) << "returned unwrapped";
      }
      // Only the transport choice of the two mTLS-capable services is logged.
      for (const auto& line : Lines()) {
        EXPECT_EQ(line, "info no server CA, connecting insecurely: the peer drops the connection if it requires mTLS");
      }
    }
  }
}

TEST_F(GRPCChecks, FailuresAreLoggedOnceAndWrapped) {
  HealthServer without_health({.setup = grpcutil::NewInsecureServer(), .register_health = false});
  qvmh::testing::LoopbackPort refusing(qvmh::testing::LoopbackPort::Mode::kRefusing);
  const Target& keeper = kTargets[3];

  Point(keeper, without_health.address());
  // A server without the health service answers Unimplemented; that is an RPC failure, not an
  // unhealthy answer, so the sentinel is absent and the error is logged.
  auto unimplemented = QvStateKeeper(logger);
  ASSERT_FALSE(unimplemented.has_value());
  EXPECT_THAT(unimplemented.error().Text(),
              StartsWith("failed to healthcheck qv-state-keeper: rpc error: code = Unimplemented desc = "));
  EXPECT_FALSE(unimplemented.error().Is(ErrStateKeeperNotHealthy));
  EXPECT_THAT(Lines(), ElementsAre("error failed to healthcheck qv-state-keeper"));

  Clear();
  // A refusing port makes the READY wait time out; the wrapped error keeps the deadline sentinel
  // and the refused-connection text.
  Point(kTargets[0], refusing.address());
  auto not_ready = CSRNodeApprover(logger);
  ASSERT_FALSE(not_ready.has_value());
  EXPECT_THAT(not_ready.error().Text(),
              StartsWith("connection is not ready for csr-node-approver: context deadline exceeded: "));
  EXPECT_THAT(not_ready.error().Text(), HasSubstr("Connection refused"));
  EXPECT_TRUE(not_ready.error().Is(ctx::ErrDeadlineExceeded)) << "the cause stays inspectable";
  EXPECT_THAT(Lines(), ElementsAre("error connection is not ready for csr-node-approver"));
  // The log record's error field holds the cause alone, while the returned error adds the
  // "connection is not ready for" prefix.
  EXPECT_EQ(Records()[0]["error"], not_ready.error().Cause()->Text());
}

TEST_F(GRPCChecks, MTLSServicesFollowTheInstalledClientCertificate) {
  qvmh::testing::TLSMaterial tls(root.path());
  auto setup = grpcutil::NewMTLSServer({tls.ca_cert, tls.server.cert, tls.server.key});
  ASSERT_TRUE(setup.has_value());
  HealthServer mtls({.setup = std::move(*setup)});
  const Target& adm = kTargets[1];
  Point(adm, mtls.address());

  // Not installed: a plain connection, which the mTLS server drops.
  auto plain = QvMasterAdm(logger);
  ASSERT_FALSE(plain.has_value());
  EXPECT_THAT(plain.error().Text(), StartsWith("connection is not ready for qv-master-adm: "));

  // Installed: the check trusts the bundle and presents the certificate.
  Install(tls.client.cert, "mtls-client-masters.crt");
  Install(tls.client.key, "mtls-client-masters.key");
  Install(tls.ca_cert, "mtls-ca-bundle.crt");
  // Clearing drops the earlier plain-connection line, so only the mTLS choice remains to be
  // checked.
  Clear();
  auto secure = QvMasterAdm(logger);
  EXPECT_TRUE(secure.has_value()) << secure.error().Text();
  EXPECT_THAT(Lines(), ElementsAre("info server CA present, connecting over mTLS"));
}

TEST_F(GRPCChecks, TrustMaterialProblemsEndTheCheckBeforeConnecting) {
  qvmh::testing::TLSMaterial tls(root.path());
  HealthServer plain({.setup = grpcutil::NewInsecureServer()});
  Install(tls.client.cert, "mtls-client-masters.crt");
  Install(tls.client.key, "mtls-client-masters.key");

  // Certificate installed, bundle missing.
  Point(kTargets[2], plain.address());
  // The bundle read fails before any dial and is returned without a log line.
  auto crypt = QvMasterCrypt(logger);
  ASSERT_FALSE(crypt.has_value());
  EXPECT_EQ(crypt.error().Text(), "failed to read mTLS CA bundle: open " + MTLSFile("mtls-ca-bundle.crt") +
                                      ": no such file or directory");
  EXPECT_THAT(Lines(), IsEmpty());
  Point(kTargets[0], plain.address());
  EXPECT_TRUE(CSRNodeApprover(logger).has_value()) << "plain services do not look at these files";

  // An empty bundle means no server CA: the connection is plain.
  std::ofstream(MTLSFile("mtls-ca-bundle.crt")).flush();
  Point(kTargets[2], plain.address());
  // With the empty bundle, QvMasterCrypt connects plainly to the plain server and passes.
  EXPECT_TRUE(QvMasterCrypt(logger).has_value());
}

TEST_F(GRPCChecks, CertificateLookUpFailingOtherThanByAbsenceIsAnError) {
  std::filesystem::remove_all(root.path() / "pki/mtls");
  std::ofstream(root.path() / "pki/mtls").flush();  // a file where a directory belongs
  Point(kTargets[1], "127.0.0.1:1");
  auto result = QvMasterAdm(logger);
  ASSERT_FALSE(result.has_value());
  // Stat fails with "not a directory" instead of "no such file", so the check reports it rather
  // than falling back to a plain connection.
  EXPECT_EQ(result.error().Text(), "failed to stat mTLS client certificate: stat " + MTLSFile("mtls-client-masters.crt") +
                                       ": not a directory");
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(GRPCChecks, HubbleRelayReportsItsComponentStatus) {
  HealthServer relay({.setup = grpcutil::NewInsecureServer()});
  // Only the ready timeout is configured; the relay address is passed as an argument.
  UseConfig("grpc_healthzcheck:\n  ready_timeout: 1s\n");
  // SERVICE_UNKNOWN has no component-status counterpart and maps to UNKNOWN; every answer, healthy
  // or not, is returned as a value, not an error.
  const std::pair<Health::ServingStatus, healthcheck::ComponentStatus> cases[] = {
      {Health::SERVING, healthcheck::SERVING},
      {Health::NOT_SERVING, healthcheck::NOT_SERVING},
      {Health::UNKNOWN, healthcheck::UNKNOWN},
      {Health::SERVICE_UNKNOWN, healthcheck::UNKNOWN},
  };
  for (const auto& [answer, want] : cases) {
    relay.SetStatus(answer);
    Clear();
    auto status = HubbleRelay(logger, relay.address());
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(*status, want);
    // One info line per call, naming the status by its enum name in quotes.
    EXPECT_THAT(Lines(), ElementsAre("info hubble relay gRPC health status: '" +
                                     healthcheck::ComponentStatus_Name(want) + "'"));
  }

  qvmh::testing::LoopbackPort refusing(qvmh::testing::LoopbackPort::Mode::kRefusing);
  Clear();
  // An unreachable relay is the error case, logged once and returned with its own label.
  auto none = HubbleRelay(logger, refusing.address());
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Text(), StartsWith("connection is not ready for hubble relay: context deadline exceeded"));
  EXPECT_THAT(Lines(), ElementsAre("error connection is not ready for hubble relay"));
}

}  // namespace
}  // namespace qvmh::healthzcheck
