#include "qvmasterhealth/start.h"

#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <variant>
#include <unistd.h>

#include <fmt/format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "config/config.h"
#include "file/path.h"
#include "grpcutil/server.h"
#include "metrics/registry.h"
#include "netutil/bind.h"
#include "qvmasterhealth/exporter.h"
#include "report/server.h"

namespace qvmh::qvmasterhealth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHTTPShutdownTimeout = 5s;
constexpr auto kStopGuard = 35s;

// The gRPC serving task's one error, and its end: the main task polls fd().
class StartErrors {
 public:
  StartErrors() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StartErrors() { ::close(fd_); }
  StartErrors(const StartErrors&) = delete;
  StartErrors& operator=(const StartErrors&) = delete;

  void Send(errors::Error e) {
    std::lock_guard lock(mu_);
    if (!error_ && !closed_) error_ = std::move(e);
    Notify();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    Notify();
  }
  std::optional<errors::Error> Error() const {
    std::lock_guard lock(mu_);
    return error_;
  }
  int fd() const { return fd_; }

 private:
  void Notify() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  const int fd_;
  mutable std::mutex mu_;
  std::optional<errors::Error> error_;
  bool closed_ = false;
};

// The running gRPC server, shared by the serving task and the stop task.
class GRPCServer {
 public:
  // Takes the built server; false (and the server is stopped) when a stop came first.
  bool Adopt(std::unique_ptr<grpc::Server> server) {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
    if (stop_deadline_) {
      server_->Shutdown(std::chrono::system_clock::now());
      return false;
    }
    return true;
  }
  void Wait() { server_->Wait(); }

  // Stops accepting, lets pending calls finish until deadline, then cancels
  // them; returns once the server has stopped. gRPC also waits for clients to
  // close their idle connections until the deadline, so with no call pending
  // the deadline is now: nothing is cut short and idle clients do not hold
  // the stop.
  void Stop(std::chrono::system_clock::time_point deadline, bool calls_pending) {
    if (!calls_pending) deadline = std::chrono::system_clock::now();
    grpc::Server* server = nullptr;
    {
      std::lock_guard lock(mu_);
      stop_deadline_ = deadline;
      server = server_.get();
    }
    if (server != nullptr) server->Shutdown(deadline);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;
  std::optional<std::chrono::system_clock::time_point> stop_deadline_;
};

// "listen tcp 127.0.0.1:63111: bind: address already in use": why a listener
// on address cannot be had, learnt by trying, since gRPC does not say.
errors::Error ListenError(const std::string& network, const std::string& address) {
  auto probe = netutil::BindTCP(network, address);
  if (!probe) {
    return probe.error();
  }
  return errors::Error::New(fmt::format("listen {} {}: the gRPC server could not bind", network, address));
}

// The gRPC serving task.
void ServeGRPC(const log::Logger& logger, const grpcutil::Server& setup, GRPCServer& running, StartErrors& start_errors,
               const config::ServerConfig& cfg) {
  const std::string& network = cfg.Protocol;
  const std::string addr = fmt::format("{}:{}", cfg.IP, cfg.Port);
  const std::string bracketed =
      cfg.IP.find(':') != std::string::npos ? fmt::format("[{}]:{}", cfg.IP, cfg.Port) : addr;
  auto fail = [&](const errors::Error& e) {
    logger.Error("failed to listen", log::NamedError(e));
    start_errors.Send(errors::Error::Wrap("failed to listen", e));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    fail(errors::Error::New(fmt::format("listen {}: unknown network {}", network, network)));
    return;
  }
  std::string host = cfg.IP;
  if (host.empty()) host = network == "tcp4" ? "0.0.0.0" : "::";
  const std::string grpc_addr =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, cfg.Port) : fmt::format("{}:{}", host, cfg.Port);

  grpc::ServerBuilder builder;
  int bound_port = 0;
  setup.Configure(builder, grpc_addr, &bound_port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    fail(ListenError(network, bracketed));
    return;
  }
  if (!running.Adopt(std::move(server))) {
    return;
  }
  logger.Info(fmt::format("starting GRPC-server at {}", addr));
  running.Wait();
}

httpserver::Handler MetricsHandler(std::shared_ptr<metrics::Registry> registry) {
  return [registry](const httpserver::Request& r) {
    if (r.path != "/metrics") {
      return httpserver::Reply{404, "text/plain; charset=utf-8", "404 page not found\n"};
    }
    return httpserver::Reply{200, metrics::kExpositionContentType, registry->Exposition()};
  };
}

// Waits for the first of a gRPC start error or a signal.
std::variant<errors::Error, int> WaitForErrorOrSignal(StartErrors& start_errors, signals::Channel& interrupt) {
  for (;;) {
    if (auto e = start_errors.Error()) return *e;
    if (auto s = interrupt.TryReceive()) return *s;
    pollfd fds[2] = {{start_errors.fd(), POLLIN, 0}, {interrupt.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(10ms);  // cannot happen with valid descriptors; never spin
    }
    uint64_t drained = 0;
    (void)!::read(start_errors.fd(), &drained, sizeof drained);
  }
}

// Every way out of StartServer ends the signal subscription.
struct Unsubscribe {
  signals::Channel& channel;
  ~Unsubscribe() { channel.Unsubscribe(); }
};

}  // namespace

errors::Status DoHTTPServerGracefulShutdown(httpserver::Server* server, std::chrono::milliseconds timeout) {
  if (server == nullptr) {
    return errors::Fail(ErrNoHTTPServerProvided);
  }
  return server->Shutdown(timeout);
}

errors::Status StartServer(const log::Logger& logger, signals::Channel& interrupt) {
  if (auto checked = config::CheckConfig(); !checked) {
    return checked;
  }
  const std::shared_ptr<const config::AppConfig> cfg = config::Config();

  auto setup = grpcutil::NewTLSServerWithFallback(
      logger, grpcutil::MTLSServerConfig{
                  .ClientsCACertPath = file::PathToFileInMTLSDir("mtls-ca-bundle.crt"),
                  .CertPath = file::PathToFileInMTLSDir("mtls-server-masters.crt"),
                  .KeyPath = file::PathToFileInMTLSDir("mtls-server-masters.key"),
              });
  if (!setup) {
    return errors::Fail(setup.error());
  }
  std::shared_ptr<report::QVMasterHealthServer> master = report::NewQVMasterHealthServer(logger);
  setup->options.push_back([master](grpc::ServerBuilder& b) {
    b.RegisterService(static_cast<grpc::health::v1::Health::Service*>(master.get()));
    b.RegisterService(static_cast<::qvmasterhealth::QVMasterHealth::Service*>(master.get()));
  });
  auto start_errors = std::make_shared<StartErrors>();

  auto exporter_logger = log::InitLogger("", cfg->Log.UseStdout, cfg->Log.Debug);
  if (!exporter_logger) {
    return errors::Fail(exporter_logger.error());
  }
  logger.Debug("register prometheus exporter");
  auto registry = std::make_shared<metrics::Registry>();
  if (auto registered = registry->Register(NewQVMasterHealthExporter(*exporter_logger)); !registered) {
    return errors::Fail(errors::Error::Wrap("failed to configure Prometheus exporter", registered.error()));
  }

  const auto& api = cfg->ServiceAPI;
  const std::string http_addr = fmt::format("{}:{}", api.ServerAddress, api.ServerPort);
  auto http = std::make_shared<httpserver::Server>(
      httpserver::Options{
          .address = http_addr,
          .read_timeout = std::chrono::seconds(api.ReadTimeout),
          .write_timeout = std::chrono::seconds(api.WriteTimeout),
          .idle_timeout = std::chrono::seconds(api.IdleTimeout),
      },
      MetricsHandler(registry));

  logger.Debug("wait for interrupt");
  if (auto subscribed = interrupt.Subscribe({SIGINT, SIGTERM}); !subscribed) {
    return subscribed;
  }
  Unsubscribe unsubscribe{interrupt};

  // The serving tasks and the stop task hold what they use, so none of them
  // needs this function to outlive it.
  std::thread([logger, http, http_addr] {
    logger.Info("running service REST API server", log::String("addr", http_addr));
    if (auto served = http->ListenAndServe(); !served && !served.error().Is(httpserver::ErrServerClosed)) {
      logger.Error("failed to serve service REST API", log::NamedError(served.error()));
    }
  }).detach();

  auto grpc_server = std::make_shared<GRPCServer>();
  std::thread([logger, setup = std::move(*setup), grpc_server, start_errors, cfg] {
    ServeGRPC(logger, setup, *grpc_server, *start_errors, cfg->Server);
    start_errors->Close();
  }).detach();

  auto first = WaitForErrorOrSignal(*start_errors, interrupt);
  if (auto* e = std::get_if<errors::Error>(&first)) {
    logger.Error("error starting GRPC-server", log::NamedError(*e));
    if (auto down = DoHTTPServerGracefulShutdown(http.get(), kHTTPShutdownTimeout); !down) {
      logger.Warn("service API server shutdown failed", log::NamedError(down.error()));
    }
    return errors::Fail(errors::Error::Wrap("error starting GRPC-server", *e));
  }

  logger.Debug("got a signal", log::String("sig", signals::SignalName(std::get<int>(first))));
  const auto guard = Clock::now() + kStopGuard;
  const auto grpc_deadline = std::chrono::system_clock::now() + kStopGuard;
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([logger, http, grpc_server, master, stopped, grpc_deadline] {
    if (auto down = DoHTTPServerGracefulShutdown(http.get(), kHTTPShutdownTimeout); !down) {
      logger.Warn("service API server shutdown failed", log::NamedError(down.error()));
      if (auto closed = http->Close(); !closed) {
        logger.Warn("service API server force stop failed", log::NamedError(closed.error()));
      }
    }
    grpc_server->Stop(grpc_deadline, master->InFlight() > 0);
    stopped->set_value();
  }).detach();

  if (done.wait_until(guard) == std::future_status::ready) {
    logger.Debug("GRPC-server and service API HTTP-server has been stopped");
  } else {
    // gRPC cancels the calls still pending at the guard's deadline; handlers
    // busy in a long check may run on, so the stop task is not waited for.
    logger.Debug("force stop GRPC-server");
  }
  return {};
}

}  // namespace qvmh::qvmasterhealth
