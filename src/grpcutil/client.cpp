/*
 * Builds gRPC channels. Each public constructor fills back-off gaps with MergeDefaults, then picks
 * credentials: insecure, or mTLS from a CA PEM plus a client key pair read from disk. It then
 * calls CreateClient, which turns the back-off into channel arguments and applies the server-name
 * override and the caller's options, in that order. NewClientWithMTLSFallback chooses between the
 * two credential paths by whether a server CA was given.
 */
#include "grpcutil/client.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "grpcutil/pem.h"
#include "grpcutil/tls_policy.h"

namespace qvmh::grpcutil {
namespace {

using namespace std::chrono_literals;

// Channel arguments are ints, so the value is truncated to whole milliseconds and clamped. For
// example, 1.9 ms becomes 1, and 10^10 ms becomes INT_MAX.
int Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

errors::Result<ClientConn> CreateClient(const std::string& target,
                                        const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                        const ClientConfig& merged, const std::string& server_name,
                                        const std::vector<DialOption>& opts) {
  grpc::ChannelArguments args;
  // A private pool: a new client never picks up another client's connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The back-off is set before the options, so a DialOption can override it.
  for (const auto& [name, value] : ConnectArguments(merged)) {
    args.SetInt(name, value);
  }
  if (!server_name.empty()) {
    // The insecure path passes an empty name, so the override is set only for TLS channels.
    args.SetSslTargetNameOverride(server_name);
  }
  // Options run last and win over every setting above, including the private pool.
  for (const auto& opt : opts) {
    opt(args);
  }
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  // Creation does not dial, so this fails only when no channel object is returned, not when the
  // target is unreachable.
  if (!channel) {
    return errors::Fail(errors::Error::New(fmt::format("failed to create client for {}", target)));
  }
  return channel;
}

}  // namespace

ClientConfig MergeDefaults(ClientConfig c) {
  // Only an exact zero counts as unset. A negative BaseDelay reaches Millis as a negative value.
  if (c.BaseDelay == Duration::zero()) c.BaseDelay = 1s;
  if (c.Multiplier == 0) c.Multiplier = 1.6;
  if (c.Jitter == 0) c.Jitter = 0.2;
  if (c.MaxDelay == Duration::zero()) c.MaxDelay = 120s;
  if (c.MinConnectTimeout == Duration::zero()) c.MinConnectTimeout = 20s;
  return c;
}

// No defaults are applied here; the New* functions merge them later.
ClientConfig ToClientConfig(const config::GRPCBackoffConfig& b) {
  return ClientConfig{
      .BaseDelay = b.BaseDelay,
      .Multiplier = b.Multiplier,
      .Jitter = b.Jitter,
      .MaxDelay = b.MaxDelay,
      .MinConnectTimeout = b.MinConnectTimeout,
  };
}

std::vector<std::pair<std::string, int>> ConnectArguments(const ClientConfig& merged) {
  return {
      {GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, Millis(merged.BaseDelay)},
      {GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, Millis(merged.MaxDelay)},
      // The core uses this one as the minimum time allowed for a connection attempt.
      {GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, Millis(merged.MinConnectTimeout)},
  };
}

errors::Result<ClientConn> NewInsecureClient(const std::string& target, const ClientConfig& cfg,
                                             const std::vector<DialOption>& opts) {
  return CreateClient(target, grpc::InsecureChannelCredentials(), MergeDefaults(cfg), "", opts);
}

errors::Result<ClientConn> NewMTLSClientWithCABytes(const std::string& target, const ClientConfig& cfg,
                                                    const MTLSClientConfigWithBytes& tls,
                                                    const std::vector<DialOption>& opts) {
  const ClientConfig merged = MergeDefaults(cfg);
  CertPool pool = CertPoolFromPEM(tls.ServerCACert);
  // A CA text with no decodable CERTIFICATE block gives a count of 0. The error wraps
  // ErrAppendServerCACert, so callers can detect it with Is.
  if (pool.count == 0) {
    return errors::Fail(errors::Error::Wrap("failed to append server CA certificate from bytes",
                                            ErrAppendServerCACert));
  }
  // The CA check comes first, so a bad CA fails before the client files are opened. The key pair
  // is read again on each call.
  auto pair = LoadKeyPair("client", tls.ClientCertPath, tls.ClientKeyPath);
  if (!pair) {
    return errors::Fail(pair.error());
  }
  EnforceMinimumTLS13();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pool.pem;
  ssl.pem_private_key = pair->private_key_pem;
  ssl.pem_cert_chain = pair->cert_chain_pem;
  // The chain and key are passed as the PEM text re-encoded by LoadKeyPair, not the raw file
  // contents.
  return CreateClient(target, grpc::SslCredentials(ssl), merged, tls.ServerName, opts);
}

errors::Result<ClientConn> NewClientWithMTLSFallback(const log::Logger& logger, const std::string& target,
                                                     const ClientConfig& cfg,
                                                     const MTLSClientConfigWithBytes& tls,
                                                     const std::vector<DialOption>& opts) {
  // An empty CA string alone decides the path; on the insecure path the client certificate and key
  // paths are never read.
  if (!tls.ServerCACert.empty()) {
    logger.Info("server CA present, connecting over mTLS", log::String("target", target));
    return NewMTLSClientWithCABytes(target, cfg, tls, opts);
  }
  logger.Info("no server CA, connecting insecurely: the peer drops the connection if it requires mTLS",
              log::String("target", target));
  return NewInsecureClient(target, cfg, opts);
}

}  // namespace qvmh::grpcutil
