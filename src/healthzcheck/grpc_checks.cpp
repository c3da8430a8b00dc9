/*
 * Runs the gRPC health checks of the master's services. Each public check names a Service and
 * hands it to Check, which calls AskHealth and turns any answer other than SERVING into the
 * service's sentinel error; HubbleRelay maps the answer to a component status instead. AskHealth
 * reads the global configuration, decides per call whether mutual TLS material is supplied, opens
 * a fresh connection, waits for it to be ready and makes one Health.Check call; each failure on
 * that path is logged and wrapped with the service's name.
 */
#include <cerrno>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "config/config.h"
#include "ctx/context.h"
#include "file/path.h"
#include "file/read.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpcutil/client.h"
#include "grpcutil/ready.h"
#include "grpcutil/status.h"
#include "healthzcheck/healthzcheck.h"

namespace qvmh::healthzcheck {
namespace {

using grpc::health::v1::HealthCheckResponse;

// With kMTLSWhenInstalled, ServerCA decides on each call whether a CA bundle is supplied.
enum class Transport { kPlain, kMTLSWhenInstalled };

struct Service {
  std::string_view name;  // used in every message
  std::string address;
  Transport transport;
};

// The server CA for the mTLS-capable services, decided afresh on every call:
// the CA bundle when the client certificate is installed, empty (plain) otherwise.
errors::Result<std::string> ServerCA() {
  // Only the client certificate's presence is tested; a missing bundle then fails at the read
  // below, and the key path is passed on unchecked.
  const std::string cert = file::PathToFileInMTLSDir("mtls-client-masters.crt");
  struct stat st {};
  if (::stat(cert.c_str(), &st) != 0) {
    // Only a missing certificate gives the empty CA; a permission or other stat error fails the
    // check.
    if (errno == ENOENT) {
      return std::string();
    }
    return errors::Fail(
        errors::Error::Wrap("failed to stat mTLS client certificate", errors::FromErrno("stat", cert, errno)));
  }
  auto bundle = file::ReadFile(file::PathToFileInMTLSDir("mtls-ca-bundle.crt"));
  if (!bundle) {
    return errors::Fail(errors::Error::Wrap("failed to read mTLS CA bundle", bundle.error()));
  }
  return bundle;
}

// Logs msg with the cause and returns "msg: cause".
errors::Error Failed(const log::Logger& log, const std::string& msg, const errors::Error& cause) {
  log.Error(msg, log::NamedError(cause));
  return errors::Error::Wrap(msg, cause);
}

// Asks the service's health for the empty service name over a connection of its own.
errors::Result<HealthCheckResponse::ServingStatus> AskHealth(const log::Logger& log, const Service& svc) {
  // Without a loaded configuration nothing is dialled and ErrGlobalConfig is returned.
  const auto cfg = config::Config();
  if (!cfg) {
    return errors::Fail(config::ErrGlobalConfig);
  }
  const auto& g = cfg->GRPCHealthzcheck;
  const grpcutil::ClientConfig backoff = grpcutil::ToClientConfig(g.Backoff);

  std::optional<grpcutil::MTLSClientConfigWithBytes> tls;
  if (svc.transport == Transport::kMTLSWhenInstalled) {
    auto ca = ServerCA();
    if (!ca) {
      return errors::Fail(ca.error());
    }
    // ServerCACert carries whatever ServerCA returned, including the empty string when no client
    // certificate is installed; ServerName is left empty.
    tls = grpcutil::MTLSClientConfigWithBytes{
        .ServerCACert = std::move(*ca),
        .ClientCertPath = file::PathToFileInMTLSDir("mtls-client-masters.crt"),
        .ClientKeyPath = file::PathToFileInMTLSDir("mtls-client-masters.key"),
        .ServerName = "",
    };
  }
  auto conn = tls ? grpcutil::NewClientWithMTLSFallback(log, svc.address, backoff, *tls)
                  : grpcutil::NewInsecureClient(svc.address, backoff);
  if (!conn) {
    return errors::Fail(Failed(log, fmt::format("failed to connect to {}", svc.name), conn.error()));
  }
  // The Background context has no deadline, so the wait is bounded only by ReadyTimeout, which
  // WaitForConnectionReady reads as 300s when it is zero.
  if (auto ready = grpcutil::WaitForConnectionReady(ctx::Context::Background(), *conn, g.ReadyTimeout); !ready) {
    return errors::Fail(Failed(log, fmt::format("connection is not ready for {}", svc.name), ready.error()));
  }

  grpc::ClientContext call;
  // GRPCDeadline is in seconds and bounds the whole call, including any wait that
  // set_wait_for_ready causes.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(g.GRPCDeadline));
  // Should the connection drop after it was ready, wait for it until the deadline.
  call.set_wait_for_ready(true);
  grpc::health::v1::HealthCheckRequest request;
  HealthCheckResponse response;
  // A default HealthCheckRequest has an empty service name, which asks about the server as a
  // whole.
  grpc::Status status = grpc::health::v1::Health::NewStub(*conn)->Check(&call, request, &response);
  if (!status.ok()) {
    return errors::Fail(
        Failed(log, fmt::format("failed to healthcheck {}", svc.name), grpcutil::StatusError(status)));
  }
  return response.status();
}

errors::Status Check(const log::Logger& log, const Service& svc, const errors::Error& not_healthy) {
  auto status = AskHealth(log, svc);
  if (!status) {
    return errors::Fail(status.error());
  }
  // UNKNOWN and SERVICE_UNKNOWN count as unhealthy too; the sentinel is returned as is, without
  // the answered status.
  if (*status != HealthCheckResponse::SERVING) {
    return errors::Fail(not_healthy);
  }
  return {};
}

// Reads the Address member of the chosen configuration section; with no configuration it yields an
// empty string, and AskHealth then fails with ErrGlobalConfig when it too finds none.
template <class Section>
std::string Address(Section config::AppConfig::*section) {
  const auto cfg = config::Config();
  return cfg ? ((*cfg).*section).Address : std::string();
}

}  // namespace

errors::Status CSRNodeApprover(const log::Logger& log) {
  return Check(log, {"csr-node-approver", Address(&config::AppConfig::CSRNodeApprover), Transport::kPlain},
               ErrNodeApproverNotHealthy);
}

errors::Status QvMasterAdm(const log::Logger& log) {
  return Check(log, {"qv-master-adm", Address(&config::AppConfig::QvMasterAdm), Transport::kMTLSWhenInstalled},
               ErrMasterAdmNotHealthy);
}

errors::Status QvMasterCrypt(const log::Logger& log) {
  return Check(log, {"qv-master-crypt", Address(&config::AppConfig::QvMasterCrypt), Transport::kMTLSWhenInstalled},
               ErrMasterCryptNotHealthy);
}

errors::Status QvStateKeeper(const log::Logger& log) {
  return Check(log, {"qv-state-keeper", Address(&config::AppConfig::QvStateKeeper), Transport::kPlain},
               ErrStateKeeperNotHealthy);
}

errors::Result<healthcheck::ComponentStatus> HubbleRelay(const log::Logger& log, const std::string& address) {
  // Check is not used here, so a non-SERVING answer becomes a status, not an error.
  auto answered = AskHealth(log, {"hubble relay", address, Transport::kPlain});
  if (!answered) {
    return errors::Fail(answered.error());
  }
  // SERVICE_UNKNOWN and UNKNOWN answers both end as UNKNOWN.
  healthcheck::ComponentStatus status = healthcheck::UNKNOWN;
  if (*answered == HealthCheckResponse::SERVING) {
    status = healthcheck::SERVING;
  } else if (*answered == HealthCheckResponse::NOT_SERVING) {
    status = healthcheck::NOT_SERVING;
  }
  // Logged only when the relay answered; AskHealth has already logged any failure.
  log.Info(fmt::format("hubble relay gRPC health status: '{}'", healthcheck::ComponentStatus_Name(status)));
  return status;
}

}  // namespace qvmh::healthzcheck
