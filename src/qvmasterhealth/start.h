// The service's two servers and their lifetime.
//
// StartServer builds the gRPC server (mTLS when /etc/kubernetes/pki/mtls/
// mtls-server-masters.crt exists) serving QVMasterHealth and the standard
// health service, and the service API HTTP server serving /metrics; then waits
// for the first of a gRPC start failure or SIGINT/SIGTERM:
//   - gRPC failure: the HTTP server is shut down (5 s) and the error returned;
//   - signal: HTTP shut down gracefully within 5 s (then closed), then gRPC
//     stopped gracefully; 35 s after the signal StartServer returns anyway,
//     gRPC having cancelled whatever calls were still pending.
#pragma once

#include <chrono>

#include "errors/error.h"
#include "httpserver/server.h"
#include "log/logger.h"
#include "signals/channel.h"

namespace qvmh::qvmasterhealth {

// "no HTTP-server provided"
inline const errors::Error ErrNoHTTPServerProvided = errors::Error::New("no HTTP-server provided");

// Blocks for the life of the service; no error after an orderly stop.
errors::Status StartServer(const log::Logger& logger, signals::Channel& interrupt);

// Graceful HTTP shutdown bounded by timeout: the deadline error when requests
// are still running then; ErrNoHTTPServerProvided for a null server.
errors::Status DoHTTPServerGracefulShutdown(httpserver::Server* server, std::chrono::milliseconds timeout);

}  // namespace qvmh::qvmasterhealth
