// PEM material for TLS: certificate pools and key pairs, checked before use.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace qvmh::grpcutil {

// Every certificate found in the PEM text, re-encoded as PEM; blocks that are
// not certificates or do not parse are skipped. count is how many were kept.
struct CertPool {
  std::string pem;
  int count = 0;
};
CertPool CertPoolFromPEM(std::string_view pem);

// A certificate chain and its private key, as PEM text.
struct KeyPair {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

// Reads both files; fails when either is unreadable, holds no PEM data of its
// kind, or the key does not belong to the first certificate, with
// "failed to load <role> certificate or key pair from "<cert>" or "<key>": <cause>".
errors::Result<KeyPair> LoadKeyPair(std::string_view role, const std::string& cert_path,
                                    const std::string& key_path);

}  // namespace qvmh::grpcutil
