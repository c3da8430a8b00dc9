// Load driver: runs the service binary against local peers that all answer
// healthy and measures what operators care about: idle memory, standard
// health Check latency and throughput under concurrent clients, the master
// report's cost beyond the checks themselves, and thread and memory growth
// over many calls.
//
//   build/bench/qvmh_load [--clients 50] [--calls 20000] [--reports 20]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "config/config.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpcutil/client.h"
#include "grpcutil/ready.h"
#include "grpcutil/server.h"
#include "healthzcheck/healthzcheck.h"
#include "pkg/qvmasterhealth/qv_master_health.grpc.pb.h"
#include "report/server.h"
#include "support/child_process.h"
#include "support/health_server.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qvmh::testing::HttpServer;

// Resident set size in KiB and thread count of one process; both stay at zero when the status file
// lacks the field or cannot be opened.
struct ProcStatus {
  long rss_kib = 0;
  long threads = 0;
};

// Reads the status file token by token: when a token equals a wanted key, the next token is read
// as its number. So "VmRSS:  1234 kB" gives 1234, and the unit "kB" is then skipped as a key that
// matches nothing. A process that has exited yields all zeros.
ProcStatus Status(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> s.rss_kib;
    if (key == "Threads:") in >> s.threads;
  }
  return s;
}

// Takes the vector by value, so sorting leaves the caller's samples in their order; empty input
// gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is p times (n - 1), truncated. With 100 samples, p = 0.99 picks index 98 (the second
  // largest), p = 0.5 picks index 49 and p = 1.0 picks the maximum.
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Check calls from `clients` threads, each on a connection of its own.
std::vector<double> CheckLoad(const std::string& target, int clients, int calls) {
  // One sample vector per thread, so threads append without locking; they are merged only after
  // every thread has joined.
  std::vector<std::vector<double>> per(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // Each thread builds its own channel and waits up to 10 s for it, so connection setup
      // happens inside the caller's timed span.
      auto conn = *qvmh::grpcutil::NewInsecureClient(target, {});
      (void)qvmh::grpcutil::WaitForConnectionReady(qvmh::ctx::Context::Background(), conn, 10s);
      auto stub = grpc::health::v1::Health::NewStub(conn);
      // Calls are dealt round-robin, thread c taking c, c + clients and so on. With 3 clients and
      // 10 calls the threads get 4, 3 and 3, always summing to calls. With clients at 0 no thread
      // starts and the result is empty.
      for (int i = c; i < calls; i += clients) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        grpc::health::v1::HealthCheckResponse resp;
        auto start = Clock::now();
        auto st = stub->Check(&ctx, {}, &resp);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // A failed call leaves no sample, so the result can be shorter than calls, and throughput
        // counts successes only.
        if (st.ok()) per[static_cast<size_t>(c)].push_back(ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 50;
  int calls = 20000;
  int reports = 20;
  CLI::App app("qv-master-health load driver");
  app.add_option("--clients", clients);
  app.add_option("--calls", calls);
  app.add_option("--reports", reports);
  // On a bad option or --help the macro returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  // The temporary directory holds the generated TLS files and the configuration, and lives until
  // main returns.
  qvmh::testing::TempDir dir;
  qvmh::testing::TLSMaterial tls(dir.path());
  // Every peer answers healthy on loopback.
  HttpServer https(HttpServer::Fixed(200), HttpServer::TLS{tls.server.cert, tls.server.key, ""});
  // Serves the etcd health-check, kubeproxy and cluster_autoscaler addresses: /health gets the
  // JSON health body, and any other path gets a plain "ok".
  HttpServer http([](const HttpServer::Request& r) {
    return HttpServer::Reply{200, r.path == "/health" ? R"({"health":"true"})" : "ok", {}};
  });
  // One gRPC health server answers for csr_node_approver, qv_master_adm, qv_master_crypt and
  // qv_state_keeper.
  qvmh::testing::HealthServer grpc_peer({.setup = qvmh::grpcutil::NewInsecureServer()});

  // Two ports: one for the service's gRPC listener and one for its service API.
  const int grpc_port = qvmh::testing::FreePort();
  const int http_port = qvmh::testing::FreePort();
  // Placeholder order follows the key order in the text: the two ports, then three HTTPS
  // addresses, three HTTP ones and four gRPC-peer ones. log.use_stdout is false and no log file is
  // set.
  const std::string yaml = fmt::format(
      "log:\n  use_stdout: false\nserver:\n  ip: 127.0.0.1\n  port: {}\n  protocol: tcp\n"
      "service_api:\n  server_address: 127.0.0.1\n  server_port: {}\n"
      "control_plane:\n  kubeapiserver_address: {}\n  kubescheduler_address: {}\n  kubecontrollermanager_address: {}\n"
      "etcd:\n  healthcheck_address: {}\nkubeproxy:\n  address: {}\ncluster_autoscaler:\n  address: {}\n"
      "csr_node_approver:\n  address: {}\nqv_master_adm:\n  address: {}\nqv_master_crypt:\n  address: {}\n"
      "qv_state_keeper:\n  address: {}\n",
      grpc_port, http_port, https.address(), https.address(), https.address(), http.address(), http.address(),
      http.address(), grpc_peer.address(), grpc_peer.address(), grpc_peer.address(), grpc_peer.address());
  const std::string cfg = dir.Write("bench.yaml", yaml);

  // The child runs the binary named by QVMH_BINARY with the configuration just written.
  qvmh::testing::ChildProcess service({QVMH_BINARY, "--config", cfg});
  const std::string target = fmt::format("127.0.0.1:{}", grpc_port);
  // This probe channel is kept and reused below for the report stub.
  auto probe = *qvmh::grpcutil::NewInsecureClient(target, {});
  // A ready gRPC port is the start-up signal; on timeout the child's standard error is printed and
  // the driver exits with status 1.
  if (!qvmh::grpcutil::WaitForConnectionReady(qvmh::ctx::Context::Background(), probe, 10s)) {
    std::fprintf(stderr, "service did not start: %s\n", service.Err().c_str());
    return 1;
  }
  // A one-second pause after the port is ready, before the idle reading is taken.
  std::this_thread::sleep_for(1s);
  const ProcStatus idle = Status(service.pid());

  // Warm-up, then the measured run.
  (void)CheckLoad(target, clients, 1000);
  // Taken after a 1000-call warm-up, so first-use growth is not charged to the measured run.
  const ProcStatus before = Status(service.pid());
  auto start = Clock::now();
  std::vector<double> lat = CheckLoad(target, clients, calls);
  // The elapsed time includes thread start and connection setup inside CheckLoad, so calls/s sits
  // a little below the pure call rate.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)CheckLoad(target, clients, 10000);
  // Read after both the measured run and 10000 further calls; that figure 10000 also appears in
  // the printed label.
  const ProcStatus after = Status(service.pid());

  // The master report against healthy peers, and the same eight checks run
  // directly in this process: the difference is the service's own overhead.
  auto master = qvmasterhealth::QVMasterHealth::NewStub(probe);
  // Reports run one after another, each with a 60 s deadline. A failed call, or a report whose
  // etcd_healthy flag is false, stops the driver with status 1.
  std::vector<double> report_ms;
  for (int i = 0; i < reports; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    qvmasterhealth::GetReportResponse resp;
    auto t0 = Clock::now();
    auto st = master->GetHealthReport(&ctx, {}, &resp);
    if (!st.ok() || !resp.report().systemd_services().etcd_healthy()) {
      std::fprintf(stderr, "report failed: %s\n", st.error_message().c_str());
      return 1;
    }
    report_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  (void)qvmh::config::InitFromString(yaml);
  // InitFromString has published the same YAML the child loaded before these in-process checks
  // run.
  std::vector<double> checks_ms;
  const qvmh::log::Logger quiet;
  // Each sample times one pass over all master checks, with their results discarded.
  for (int i = 0; i < reports; ++i) {
    auto t0 = Clock::now();
    for (const auto& c : qvmh::report::MasterChecks()) (void)c.check(quiet);
    checks_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // Read before SIGTERM, so it reflects the running service after all reports.
  const ProcStatus end = Status(service.pid());
  service.Signal(SIGTERM);
  // Waits up to 40 s; an empty result is printed as exit status -1 below.
  auto exit_status = service.WaitExit(40s);

  std::printf("idle resident memory            %ld KiB, %ld threads\n", idle.rss_kib, idle.threads);
  // Throughput divides the successful calls by the measured span; the maximum comes from
  // Percentile with p = 1.0.
  std::printf("Check, %d clients, %d calls      %.0f calls/s; latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              clients, calls, static_cast<double>(lat.size()) / seconds, Percentile(lat, 0.5), Percentile(lat, 0.99),
              Percentile(lat, 1.0));
  std::printf("growth over 10000 more calls    RSS %ld -> %ld KiB, threads %ld -> %ld\n", before.rss_kib,
              after.rss_kib, before.threads, after.threads);
  // The overhead is the difference of the two medians and can come out negative.
  std::printf("GetHealthReport, healthy peers  median %.2f ms; the eight checks alone median %.2f ms; overhead %.2f ms\n",
              Percentile(report_ms, 0.5), Percentile(checks_ms, 0.5),
              Percentile(report_ms, 0.5) - Percentile(checks_ms, 0.5));
  std::printf("after %d reports                RSS %ld KiB, %ld threads\n", reports, end.rss_kib, end.threads);
  std::printf("stop on SIGTERM                 exit status %d\n", exit_status.value_or(-1));
  return 0;
}
