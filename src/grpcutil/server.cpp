/*
 * Builds the settings a gRPC server is later built with: a plain variant, a mutual-TLS variant
 * made from a CA bundle and a checked key pair, and a chooser that picks one by whether the server
 * certificate file exists. The resulting Server only describes the transport; Configure applies it
 * to a builder.
 */
#include "grpcutil/server.h"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>

#include "file/read.h"
#include "grpcutil/pem.h"
#include "grpcutil/tls_policy.h"
#include "timeutil/duration.h"

namespace qvmh::grpcutil {

void Server::Configure(grpc::ServerBuilder& builder, const std::string& addr, int* selected_port) const {
  builder.AddListeningPort(addr, credentials, selected_port);
  // Options run after the listener is added, in the order they were given.
  for (const auto& opt : options) {
    opt(builder);
  }
}

Server NewInsecureServer() { return Server{grpc::InsecureServerCredentials(), false, {}}; }

errors::Result<Server> NewMTLSServer(const MTLSServerConfig& cfg, std::vector<ServerOption> opts) {
  const std::string ca_path = timeutil::Quote(cfg.ClientsCACertPath);
  auto ca = file::ReadFile(cfg.ClientsCACertPath);
  if (!ca) {
    return errors::Fail(
        errors::Error::Wrap(fmt::format("failed to read clients CA certificate from {}", ca_path), ca.error()));
  }
  // Blocks that are not certificates are dropped silently; only a bundle with no usable
  // certificate at all fails here.
  CertPool pool = CertPoolFromPEM(*ca);
  if (pool.count == 0) {
    return errors::Fail(errors::Error::Wrap(
        fmt::format("failed to append client CA certificate from {}", ca_path), ErrAppendClientCACert));
  }
  auto pair = LoadKeyPair("server", cfg.CertPath, cfg.KeyPath);
  if (!pair) {
    return errors::Fail(pair.error());
  }
  // Called before the credentials are made, so the TLS 1.2 restriction is in the environment
  // before gRPC builds a TLS context from them.
  EnforceMinimumTLS13();
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = pool.pem;
  // gRPC's pair is ordered {private key, certificate chain}.
  ssl.pem_key_cert_pairs.push_back({pair->private_key_pem, pair->cert_chain_pem});
  return Server{grpc::SslServerCredentials(ssl), true, std::move(opts)};
}

errors::Result<Server> NewTLSServerWithFallback(const log::Logger& logger, const MTLSServerConfig& cfg) {
  struct stat st {};
  if (::stat(cfg.CertPath.c_str(), &st) != 0) {
    // Only ENOENT falls back to plain; any other stat failure, such as a permission error, is
    // returned instead.
    if (errno == ENOENT) {
      logger.Info("mTLS certificates not found, starting insecure GRPC-server");
      return NewInsecureServer();
    }
    return errors::Fail(
        errors::Error::Wrap("failed to stat mTLS server certificate", errors::FromErrno("stat", cfg.CertPath, errno)));
  }
  logger.Info("mTLS certificates found, starting secure GRPC-server");
  // No extra options are passed, so a server made here carries an empty option list.
  auto server = NewMTLSServer(cfg);
  if (!server) {
    return errors::Fail(errors::Error::Wrap("failed to create mTLS GRPC-server", server.error()));
  }
  return server;
}

}  // namespace qvmh::grpcutil
