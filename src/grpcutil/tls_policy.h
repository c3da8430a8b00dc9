// The TLS floor of every gRPC connection of the process: TLS 1.3.
//
// gRPC 1.51 has no setting for the minimum TLS version. Its TLS 1.2 cipher
// list is configurable, though, and TLS 1.3 suites are configured apart from
// it: limiting the TLS 1.2 list to a pre-shared-key suite, which no peer
// authenticating with certificates can negotiate, leaves TLS 1.3 as the only
// protocol a handshake can complete with. The setting is the process-wide
// GRPC_SSL_CIPHER_SUITES, read by gRPC once, when it makes its first TLS
// context; it is set while the process starts, before any thread runs.
#pragma once

namespace qvmh::grpcutil {

// The TLS 1.2 cipher list gRPC is given.
inline constexpr const char* kTLS12CipherList = "PSK-AES128-GCM-SHA256";

// Makes sure the policy is in force; cheap after the first call.
void EnforceMinimumTLS13();

}  // namespace qvmh::grpcutil
