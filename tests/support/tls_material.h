// TLS material made for one test run: a CA with server and client
// certificates, and a second, unrelated CA with its own client and server.
#pragma once

#include <filesystem>
#include <string>

namespace qvmh::testing {

struct CertFiles {
  std::string cert;
  std::string key;
};

class TLSMaterial {
 public:
  // Writes every file under dir. Certificates name 127.0.0.1 and localhost.
  explicit TLSMaterial(const std::filesystem::path& dir);

  std::string ca_cert;          // the trusted CA
  std::string other_ca_cert;    // a CA nobody here trusts
  CertFiles server;             // signed by the trusted CA
  CertFiles client;             // signed by the trusted CA
  CertFiles foreign_client;     // signed by the other CA
  CertFiles foreign_server;     // signed by the other CA

  std::string CAPEM() const;
  std::string OtherCAPEM() const;
};

// Connects to 127.0.0.1:port and runs a TLS handshake offering at most
// max_version (TLS1_2_VERSION, TLS1_3_VERSION), trusting ca_file and
// presenting the client pair when given; then waits briefly for the server's
// verdict on the client certificate. Returns "" on success, else the error.
std::string TryTLSHandshake(int port, int max_version, const std::string& ca_file,
                            const CertFiles* client = nullptr);

}  // namespace qvmh::testing
