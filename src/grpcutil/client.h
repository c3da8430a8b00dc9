// gRPC client connections, plain or with mutual TLS.
//
// Creating a client never dials: the connection opens with the first call or
// with WaitForConnectionReady. Every client gets a subchannel pool of its own,
// so no connection is shared with, or outlives, another client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "config/config.h"
#include "errors/error.h"
#include "log/logger.h"

namespace qvmh::grpcutil {

using Duration = std::chrono::nanoseconds;

// Connect back-off of a client.
struct ClientConfig {
  Duration BaseDelay{};          // default 1s
  double Multiplier = 0;         // default 1.6
  double Jitter = 0;             // default 0.2
  Duration MaxDelay{};           // default 120s
  Duration MinConnectTimeout{};  // default 20s
};

// The record with every field that is exactly zero replaced by its default;
// negative values are kept.
ClientConfig MergeDefaults(ClientConfig c);

// The five values of a configuration back-off section, unchanged.
ClientConfig ToClientConfig(const config::GRPCBackoffConfig& b);

// The channel arguments that carry the back-off to the gRPC core. The core
// takes the initial, maximum and minimum-connect times in whole milliseconds
// (at least 100 ms each); its multiplier (1.6) and jitter (0.2) are fixed, so
// other values of Multiplier and Jitter have no effect.
std::vector<std::pair<std::string, int>> ConnectArguments(const ClientConfig& merged);

// Client-side TLS material.
struct MTLSClientConfigWithBytes {
  std::string ServerCACert;    // PEM of the CAs that may sign the server; empty: none given
  std::string ClientCertPath;  // client certificate (PEM)
  std::string ClientKeyPath;   // client private key (PEM)
  std::string ServerName;      // name checked against the server certificate; empty: the target's host
};

// "failed to append server CA certificate"
inline const errors::Error ErrAppendServerCACert =
    errors::Error::New("failed to append server CA certificate");

// Extra settings applied after the ones made here.
using DialOption = std::function<void(grpc::ChannelArguments&)>;
using ClientConn = std::shared_ptr<grpc::Channel>;

// A client without transport security.
errors::Result<ClientConn> NewInsecureClient(const std::string& target, const ClientConfig& cfg,
                                             const std::vector<DialOption>& opts = {});

// A client with mutual TLS: trusts only the CAs in ServerCACert, presents the
// key pair from ClientCertPath/ClientKeyPath, TLS 1.3 at least.
errors::Result<ClientConn> NewMTLSClientWithCABytes(const std::string& target, const ClientConfig& cfg,
                                                    const MTLSClientConfigWithBytes& tls,
                                                    const std::vector<DialOption>& opts = {});

// mTLS when a server CA is given, plain otherwise; logs the choice at info
// with the field "target". Without a CA the client files are not looked at.
errors::Result<ClientConn> NewClientWithMTLSFallback(const log::Logger& logger, const std::string& target,
                                                     const ClientConfig& cfg,
                                                     const MTLSClientConfigWithBytes& tls,
                                                     const std::vector<DialOption>& opts = {});

}  // namespace qvmh::grpcutil
