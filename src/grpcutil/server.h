// The service's gRPC server: mutual TLS when its certificate is installed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "errors/error.h"
#include "log/logger.h"

namespace qvmh::grpcutil {

// Server-side TLS material.
struct MTLSServerConfig {
  std::string ClientsCACertPath;  // PEM bundle of the CAs that may sign client certificates
  std::string CertPath;           // server certificate; its existence selects mTLS
  std::string KeyPath;            // server private key
};

// "failed to append client CA certificate"
inline const errors::Error ErrAppendClientCACert =
    errors::Error::New("failed to append client CA certificate");

// Extra settings applied to the builder after the ones made here.
using ServerOption = std::function<void(grpc::ServerBuilder&)>;

// A gRPC server ready to be built: gRPC C++ binds listeners while building, so
// the transport choice is carried to the place that builds and starts it.
struct Server {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  bool mutual_tls = false;
  std::vector<ServerOption> options;

  // Adds a listener on addr with these credentials, then the options.
  void Configure(grpc::ServerBuilder& builder, const std::string& addr, int* selected_port = nullptr) const;
};

// A server without transport security.
Server NewInsecureServer();

// A server that requires client certificates verified against the CAs in
// ClientsCACertPath and presents the key pair from CertPath/KeyPath; TLS 1.3 at least.
errors::Result<Server> NewMTLSServer(const MTLSServerConfig& cfg, std::vector<ServerOption> opts = {});

// A plain server when CertPath does not exist, an mTLS server otherwise; logs
// the choice at info. A present certificate with a missing key or CA bundle is
// an error, never a plain server.
errors::Result<Server> NewTLSServerWithFallback(const log::Logger& logger, const MTLSServerConfig& cfg);

}  // namespace qvmh::grpcutil
