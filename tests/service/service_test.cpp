// The service as operators run it: the binary, started in a private mount
// namespace whose /etc/kubernetes is a fresh tmpfs, called over gRPC, scraped
// over HTTP and stopped with signals.
#include <csignal>
#include <filesystem>
#include <future>
#include <unistd.h>

#include <grpcpp/client_context.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpcutil/client.h"
#include "grpcutil/ready.h"
#include "httpclient/client.h"
#include "pkg/qvmasterhealth/qv_master_health.grpc.pb.h"
#include "support/child_process.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace qvmh {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using qvmh::testing::ChildProcess;
using json = nlohmann::json;

// Mounts an overlay over /etc and a tmpfs over /etc/kubernetes, copies the
// given mTLS files there, then becomes the service.
constexpr const char* kNamespaceScript = R"(set -e
mkdir -p "$1/upper" "$1/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
mkdir -p /etc/kubernetes
mount -t tmpfs tmpfs /etc/kubernetes
mkdir -p /etc/kubernetes/pki/mtls
if [ -n "$2" ]; then cp "$2"/* /etc/kubernetes/pki/mtls/; fi
exec "$3" --config "$4"
)";

// Runs the real binary through unshare in a private mount namespace. Each test gets its own temp
// directory, a refusing loopback port used as the default component address, and two free ports
// for gRPC and HTTP. proc owns the running child.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both unshare and mount need root, so the tests skip rather than fail under any other user.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the service tests mount a private /etc/kubernetes and need root";
    }
  }

  qvmh::testing::TempDir dir;
  qvmh::testing::LoopbackPort refusing{qvmh::testing::LoopbackPort::Mode::kRefusing};
  // The ports are chosen when the fixture is built. A test may overwrite one before Start because
  // Config reads them when called.
  int grpc_port = qvmh::testing::FreePort();
  int http_port = qvmh::testing::FreePort();
  std::unique_ptr<ChildProcess> proc;

  // Every component points at one address (a refusing port when empty), with
  // short time bounds.
  std::string Config(const std::string& ready_timeout = "100ms", const std::string& component = "",
                     const std::string& use_stdout = "true", const std::string& protocol = "tcp") const {
    // An empty component points all ten component addresses at the refusing port, so every check
    // fails quickly with the one-second bounds below.
    const std::string down = component.empty() ? refusing.address() : component;
    // protocol is quoted, so an empty argument yields protocol: "" rather than a missing value.
    return "log:\n  use_stdout: " + use_stdout + "\n  debug: true\n"
           "server:\n  ip: 127.0.0.1\n  port: " + std::to_string(grpc_port) + "\n  protocol: \"" + protocol + "\"\n"
           "service_api:\n  server_address: 127.0.0.1\n  server_port: " + std::to_string(http_port) + "\n"
           "http_healthzcheck:\n  http_timeout: 1\n  dial_timeout: 1\n  check_attempts: 1\n"
           "grpc_healthzcheck:\n  ready_timeout: " + ready_timeout + "\n  grpc_deadline: 1\n"
           "control_plane:\n  kubeapiserver_address: " + down + "\n  kubescheduler_address: " + down +
           "\n  kubecontrollermanager_address: " + down + "\n"
           "etcd:\n  healthcheck_address: " + down + "\n"
           "kubeproxy:\n  address: " + down + "\ncluster_autoscaler:\n  address: " + down + "\n"
           "csr_node_approver:\n  address: " + down + "\nqv_master_adm:\n  address: " + down + "\n"
           "qv_master_crypt:\n  address: " + down + "\nqv_state_keeper:\n  address: " + down + "\n";
  }

  // The TLS material, made under dir/tls, and a directory of the service's
  // mTLS files taken from it (those named in install).
  qvmh::testing::TLSMaterial MakeTLS() {
    // The directory is created first because TLSMaterial is given it as the place for its files.
    std::filesystem::create_directories(dir.path() / "tls");
    return qvmh::testing::TLSMaterial(dir.path() / "tls");
  }
  std::string CertsDir(const std::vector<std::pair<std::string, std::string>>& install) {
    const auto certs = dir.path() / "certs";
    std::filesystem::create_directories(certs);
    // std::filesystem::copy_file throws if the target exists, so CertsDir can be called only once
    // per test.
    for (const auto& [from, name] : install) std::filesystem::copy_file(from, certs / name);
    return certs.string();
  }

  // Starts the binary; certs names a directory whose files land in /etc/kubernetes/pki/mtls.
  void Start(const std::string& config, const std::string& certs = "") {
    const std::string cfg = dir.Write("qv.yaml", config);
    const std::string overlay = (dir.path() / "overlay").string();
    // After sh -c script, the next "sh" becomes $0, then overlay is $1, certs $2, the binary $3
    // and the config $4, matching the script. Empty certs skips the copy, so the service finds no
    // mTLS files.
    proc = std::make_unique<ChildProcess>(std::vector<std::string>{
        "unshare", "-m", "--propagation", "private", "sh", "-c", kNamespaceScript, "sh", overlay, certs,
        QVMH_BINARY, cfg});
  }

  void StartAndWaitUntilServing(const std::string& config, const std::string& certs = "") {
    Start(config, certs);
    // Both startup lines must appear. On a timeout, the child's stdout and stderr are printed.
    ASSERT_TRUE(proc->WaitForOutput("starting GRPC-server at", 10s)) << proc->Out() << proc->Err();
    ASSERT_TRUE(proc->WaitForOutput("running service REST API server", 10s));
  }

  std::vector<json> Logs() const {
    std::vector<json> out;
    std::istringstream lines(proc->Out());
    std::string line;
    // Only lines that parse as JSON count as log records, so other stdout text is ignored.
    while (std::getline(lines, line)) {
      if (json::accept(line)) out.push_back(json::parse(line));
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    // Produces "level msg" strings, such as "info mTLS certificates found, starting secure
    // GRPC-server".
    for (const auto& r : Logs()) out.push_back(r["level"].get<std::string>() + " " + r["msg"].get<std::string>());
    return out;
  }

  std::string GRPCAddress() const { return "127.0.0.1:" + std::to_string(grpc_port); }
  std::string MetricsURL(const std::string& path = "/metrics") const {
    return "http://127.0.0.1:" + std::to_string(http_port) + path;
  }

  static errors::Result<grpc::health::v1::HealthCheckResponse::ServingStatus> Check(
      const grpcutil::ClientConn& conn, std::chrono::milliseconds ready_limit = 3s) {
    // The readiness wait is bounded by ready_limit, so a refused handshake fails within it rather
    // than hanging.
    if (auto ready = grpcutil::WaitForConnectionReady(ctx::Context::Background(), conn, ready_limit); !ready) {
      return errors::Fail(ready.error());
    }
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::health::v1::HealthCheckResponse resp;
    // The empty request asks for the server's overall health.
    auto s = grpc::health::v1::Health::NewStub(conn)->Check(&c, {}, &resp);
    if (!s.ok()) return errors::Fail(errors::Error::New(s.error_message()));
    return resp.status();
  }

  grpcutil::ClientConn Plain() const { return *grpcutil::NewInsecureClient(GRPCAddress(), {}); }

  int StopWith(int sig) {
    proc->Signal(sig);
    // A child still running after 20s fails the expectation, and -1 is returned in place of a
    // status.
    auto status = proc->WaitExit(20s);
    EXPECT_TRUE(status.has_value()) << "the service did not stop";
    return status.value_or(-1);
  }
};

TEST_F(Service, ServesReportsHealthAndMetricsThenStopsOnSIGTERM) {
  StartAndWaitUntilServing(Config());
  auto conn = Plain();

  auto serving = Check(conn);
  ASSERT_TRUE(serving.has_value()) << serving.error().Text();
  EXPECT_EQ(*serving, grpc::health::v1::HealthCheckResponse::SERVING);

  auto master = ::qvmasterhealth::QVMasterHealth::NewStub(conn);
  {
    grpc::ClientContext c;
    // The 20s deadline leaves room for every component check to time out.
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    ::qvmasterhealth::GetReportTask task;
    task.set_task_id("black-box");
    ::qvmasterhealth::GetReportResponse resp;
    auto status = master->GetHealthReport(&c, task, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << proc->Out() << proc->Err();
    EXPECT_EQ(resp.task_id(), "black-box");
    EXPECT_EQ(resp.code(), 0u);
    ASSERT_TRUE(resp.has_report());
    // Unreachable components become false fields, while the call still succeeds with code 0.
    EXPECT_FALSE(resp.report().systemd_services().etcd_healthy()) << "every component is unreachable";
  }
  {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 5s);
    ::qvmasterhealth::GetNodesReportsResponse resp;
    ASSERT_TRUE(master->GetNodesHealthReports(&c, {}, &resp).ok());
    // The nodes report fails in the body with code 13 instead of as a gRPC error.
    EXPECT_EQ(resp.code(), 13u);
  }

  httpclient::Client http({});
  auto metrics = http.Get(MetricsURL());
  ASSERT_TRUE(metrics.has_value()) << metrics.error().Text();
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->headers, Contains(std::pair<std::string, std::string>(
                                    "Content-Type", "text/plain; version=0.0.4; charset=utf-8")));
  // Only the exact /metrics path is served; any other path, including one that only starts with
  // it, gets 404.
  for (const std::string path : {"/", "/metrics/extra", "/healthz", "/metricsx"}) {
    auto other = http.Get(MetricsURL(path));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 404) << path;
  }

  EXPECT_EQ(StopWith(SIGTERM), 0);
  auto messages = Messages();
  // No certificates were installed, so the service logs that it started without TLS.
  EXPECT_THAT(messages, Contains("info mTLS certificates not found, starting insecure GRPC-server"));
  EXPECT_THAT(messages, Contains("debug GRPC-server and service API HTTP-server has been stopped"));
  bool signal_logged = false;
  for (const auto& r : Logs()) {
    if (r["msg"] == "got a signal") {
      // The signal is logged by name; SIGTERM appears as "terminated".
      EXPECT_EQ(r["sig"], "terminated");
      signal_logged = true;
    }
    if (r["msg"] == "get master health report") {
      EXPECT_EQ(r["task_id"], "black-box");
    }
  }
  EXPECT_TRUE(signal_logged);
}

TEST_F(Service, InterruptStopsTooAndOnlyTheFirstSignalIsActedUpon) {
  StartAndWaitUntilServing(Config());
  // The three signals are sent back to back. The single "interrupt" record shows that only the
  // first one is handled.
  proc->Signal(SIGINT);
  proc->Signal(SIGTERM);
  proc->Signal(SIGINT);
  auto status = proc->WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  int got = 0;
  for (const auto& r : Logs()) {
    if (r["msg"] == "got a signal") {
      ++got;
      EXPECT_EQ(r["sig"], "interrupt");
    }
  }
  EXPECT_EQ(got, 1);
}

TEST_F(Service, WithTheServerCertificateOnlyMutualTLSClientsGetIn) {
  auto tls = MakeTLS();
  // The server certificate, key and CA bundle are installed under the file names the service looks
  // for in /etc/kubernetes/pki/mtls.
  StartAndWaitUntilServing(Config(), CertsDir({{tls.server.cert, "mtls-server-masters.crt"},
                                               {tls.server.key, "mtls-server-masters.key"},
                                               {tls.ca_cert, "mtls-ca-bundle.crt"}}));
  EXPECT_THAT(Messages(), Contains("info mTLS certificates found, starting secure GRPC-server"));

  auto mtls = grpcutil::NewMTLSClientWithCABytes(GRPCAddress(), {}, {tls.CAPEM(), tls.client.cert, tls.client.key, ""});
  ASSERT_TRUE(mtls.has_value());
  auto serving = Check(*mtls);
  ASSERT_TRUE(serving.has_value()) << serving.error().Text();
  EXPECT_EQ(*serving, grpc::health::v1::HealthCheckResponse::SERVING);

  // The short ready limit lets a refused handshake fail within 500ms.
  EXPECT_FALSE(Check(Plain(), 500ms).has_value()) << "a plain client is refused";
  auto foreign = grpcutil::NewMTLSClientWithCABytes(
      GRPCAddress(), {}, {tls.CAPEM(), tls.foreign_client.cert, tls.foreign_client.key, ""});
  // A client certificate signed by another CA is rejected, as is a client that presents no
  // certificate.
  EXPECT_FALSE(Check(*foreign, 500ms).has_value()) << "a client certificate from another CA is refused";
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

TEST_F(Service, ServerCertificateWithoutItsKeyIsFatalNotAFallback) {
  auto tls = MakeTLS();
  // The key file is missing, so the service exits with status 1 instead of falling back to an
  // insecure server.
  Start(Config(), CertsDir({{tls.server.cert, "mtls-server-masters.crt"}, {tls.ca_cert, "mtls-ca-bundle.crt"}}));
  auto status = proc->WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  // The fatal record is the last one, and its error names both certificate paths.
  EXPECT_EQ(logs.back()["level"], "fatal");
  EXPECT_THAT(logs.back()["error"].get<std::string>(),
              HasSubstr("failed to create mTLS GRPC-server: failed to load server certificate or key pair from "
                        "\"/etc/kubernetes/pki/mtls/mtls-server-masters.crt\" or "
                        "\"/etc/kubernetes/pki/mtls/mtls-server-masters.key\": open "));
}

TEST_F(Service, GRPCListenFailureEndsWithTheFatalRecordAndStatusOne) {
  // The silent port keeps the address bound, so the service's listen fails. grpc_port is replaced
  // before Start, so Config uses it.
  qvmh::testing::LoopbackPort taken(qvmh::testing::LoopbackPort::Mode::kSilent);
  grpc_port = taken.port();
  Start(Config());
  auto status = proc->WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  const json& fatal = logs.back();
  EXPECT_EQ(fatal["level"], "fatal");
  EXPECT_EQ(fatal["msg"], "error starting qv-master-health app");
  // The error is wrapped from listen up to the app start, and each level is also logged on its
  // own.
  EXPECT_EQ(fatal["error"], "error starting GRPC-server: failed to listen: listen tcp " + GRPCAddress() +
                                ": bind: address already in use");
  EXPECT_THAT(Messages(), Contains("error failed to listen"));
  EXPECT_THAT(Messages(), Contains("error error starting GRPC-server"));
  // The failure is reported once, in the fatal record, with no second exit message on stderr.
  EXPECT_THAT(proc->Err(), ::testing::Not(HasSubstr("application is exiting after error"))) << "reported once";
}

TEST_F(Service, UnknownNetworkFailsToListenAndQuietLoggerSaysNothing) {
  // use_stdout false with an empty protocol gives a listen failure and no log output on stdout.
  Start(Config("100ms", "", "false", ""));
  auto status = proc->WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(proc->Out(), "") << "no log output was configured";
  EXPECT_THAT(proc->Err(), HasSubstr("Config loaded from")) << "the configuration did load";
  EXPECT_THAT(proc->Err(), ::testing::Not(HasSubstr("application is exiting after error")));

  // The same failure, visible: the listen error names the empty network.
  Start(Config("100ms", "", "true", ""));
  ASSERT_EQ(proc->WaitExit(20s), 1);
  // The empty network name appears in the error text, hence "listen :" and the trailing space.
  EXPECT_EQ(Logs().back()["error"], "error starting GRPC-server: failed to listen: listen : unknown network ");
}

TEST_F(Service, HTTPListenFailureIsLoggedWhileGRPCKeepsServing) {
  qvmh::testing::LoopbackPort taken(qvmh::testing::LoopbackPort::Mode::kSilent);
  http_port = taken.port();
  Start(Config());
  // The HTTP failure is logged, but the gRPC server starts anyway.
  ASSERT_TRUE(proc->WaitForOutput("failed to serve service REST API", 10s)) << proc->Out();
  ASSERT_TRUE(proc->WaitForOutput("starting GRPC-server at", 10s));
  auto serving = Check(Plain());
  ASSERT_TRUE(serving.has_value()) << serving.error().Text();
  for (const auto& r : Logs()) {
    if (r["msg"] == "failed to serve service REST API") {
      // The error gives the bind failure on the HTTP address.
      EXPECT_EQ(r["error"], "listen tcp 127.0.0.1:" + std::to_string(http_port) + ": bind: address already in use");
    }
  }
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

TEST_F(Service, StandardHealthAnswersWhileASlowReportRunsAndAStopWaitsForIt) {
  // Peers that accept and never answer: the report waits out every time-out.
  qvmh::testing::LoopbackPort silent(qvmh::testing::LoopbackPort::Mode::kSilent);
  // The one-second ready timeout and the silent peers make each check wait out its time-out, so
  // the report stays in progress long enough to be observed.
  StartAndWaitUntilServing(Config("1s", silent.address()));
  auto conn = Plain();
  auto report = std::async(std::launch::async, [&] {
    grpc::ClientContext c;
    // The 60s deadline exceeds the time the report takes, so the call ends on its own.
    c.set_deadline(std::chrono::system_clock::now() + 60s);
    ::qvmasterhealth::GetReportResponse resp;
    return ::qvmasterhealth::QVMasterHealth::NewStub(conn)->GetHealthReport(&c, {}, &resp).ok();
  });
  // This log line shows that the report has started, so the health check below runs while it is in
  // progress.
  ASSERT_TRUE(proc->WaitForOutput("get master health report", 10s));
  auto serving = Check(Plain());
  ASSERT_TRUE(serving.has_value()) << serving.error().Text();
  // wait_for(0s) returns timeout only while the report call has not yet completed.
  EXPECT_EQ(report.wait_for(0s), std::future_status::timeout) << "the report was still running";

  proc->Signal(SIGTERM);
  // After SIGTERM the in-flight report still gets its answer, and the service then exits 0.
  EXPECT_TRUE(report.get()) << "the call in progress is answered before the server stops";
  ASSERT_EQ(proc->WaitExit(30s), 0);
  EXPECT_THAT(Messages(), Contains("debug GRPC-server and service API HTTP-server has been stopped"));
}

}  // namespace
}  // namespace qvmh
