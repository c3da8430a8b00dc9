#include "grpcutil/tls_policy.h"

#include <cstdlib>
#include <mutex>

namespace qvmh::grpcutil {

void EnforceMinimumTLS13() {
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("GRPC_SSL_CIPHER_SUITES", kTLS12CipherList, 1); });
}

namespace {
// Runs while the process loads, before main and before gRPC starts threads
// that read the environment.
[[maybe_unused]] const bool kEnforcedAtLoad = (EnforceMinimumTLS13(), true);
}  // namespace

}  // namespace qvmh::grpcutil
