// Health checks of the master node's components.
//
// A check takes the caller's logger, logs what it saw, and returns no error
// when its component is healthy. It takes no context: its duration is bounded
// by the configuration alone. Each call builds its own client and connection.
//
// HTTP checks probe a URL up to http_healthzcheck.check_attempts times with
// check_interval seconds between attempts, and fail with either
// "failed to create HTTP request: <cause>" or
// "failed to healthcheck <url> after <n> attempts".
//
// gRPC checks ask the standard health service for the empty service name; a
// status other than SERVING gives the service's sentinel error, unwrapped.
#pragma once

#include <functional>
#include <string>

#include "errors/error.h"
#include "log/logger.h"
#include "pkg/healthcheck/health_check.pb.h"

namespace qvmh::healthzcheck {

// The shape of every master check.
using CheckFunc = std::function<errors::Status(const log::Logger&)>;

// kube-apiserver (/livez), kube-scheduler and kube-controller-manager
// (/healthz) over HTTPS without verification, each answering 200; the first
// failing component ends the check.
errors::Status ControlPlane(const log::Logger& log);
// etcd's /health: 200 with the member "health" exactly "true".
errors::Status Etcd(const log::Logger& log);
// kube-proxy's /healthz: 200, or any status with the member "healthy" true.
errors::Status Kubeproxy(const log::Logger& log);
// cluster-autoscaler's /health-check: 200.
errors::Status ClusterAutoscaler(const log::Logger& log);

inline const errors::Error ErrNodeApproverNotHealthy = errors::Error::New("csr-node-approver daemon is not healthy");
inline const errors::Error ErrMasterAdmNotHealthy = errors::Error::New("qv-master-adm daemon is not healthy");
inline const errors::Error ErrMasterCryptNotHealthy = errors::Error::New("qv-master-crypt daemon is not healthy");
inline const errors::Error ErrStateKeeperNotHealthy = errors::Error::New("qv-state-keeper daemon is not healthy");

// Plain gRPC.
errors::Status CSRNodeApprover(const log::Logger& log);
// Mutual TLS when /etc/kubernetes/pki/mtls/mtls-client-masters.crt exists
// (trusting mtls-ca-bundle.crt, read afresh on every call), plain otherwise.
errors::Status QvMasterAdm(const log::Logger& log);
errors::Status QvMasterCrypt(const log::Logger& log);
// Plain gRPC.
errors::Status QvStateKeeper(const log::Logger& log);

// One Hubble Relay pod at address (host:port), plain gRPC: SERVING or
// NOT_SERVING as answered, UNKNOWN for any other answer; an error when it
// cannot be asked.
errors::Result<healthcheck::ComponentStatus> HubbleRelay(const log::Logger& log, const std::string& address);

}  // namespace qvmh::healthzcheck
