#include "support/tls_material.h"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/temp_dir.h"

namespace qvmh::testing {
namespace {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) throw std::runtime_error("key generation failed");
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context names the issuer so extensions are built against it; for a self-signed CA, issuer
  // and subject are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  // X509_add_ext adds a copy, so the local extension is freed afterwards.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert MakeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  // A static counter gives each certificate made in the process a distinct serial, starting at 1.
  static long serial = 1;
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from one hour before creation until one day after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the certificate names itself as issuer and is then signed with its own key.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (is_ca) {
    // CAs may sign certificates; leaves may not, and carry the usages and names a TLS peer on
    // loopback is checked against.
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string CertPEM(X509* cert) {
  // A memory BIO collects the PEM text, which is copied into a string before the BIO is freed.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void WriteFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

CertFiles Leaf(const std::filesystem::path& dir, const std::string& name, X509* ca, EVP_PKEY* ca_key) {
  Key key = NewKey();
  Cert cert = MakeCert(name, key.get(), ca, ca_key, false);
  CertFiles files{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string()};
  WriteFile(files.cert, CertPEM(cert.get()));
  WriteFile(files.key, KeyPEM(key.get()));
  return files;
}

std::string OpenSSLError() {
  std::string text;
  // Drains OpenSSL's error queue into one text, entries separated by "; ".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

}  // namespace

TLSMaterial::TLSMaterial(const std::filesystem::path& dir) {
  Key ca_key = NewKey();
  Cert ca = MakeCert("qvmh test CA", ca_key.get(), nullptr, nullptr, true);
  Key other_key = NewKey();
  Cert other = MakeCert("qvmh other CA", other_key.get(), nullptr, nullptr, true);
  ca_cert = (dir / "ca.crt").string();
  // The second CA shares nothing with the first, so certificates it signs fail verification
  // against ca.crt.
  other_ca_cert = (dir / "other-ca.crt").string();
  WriteFile(ca_cert, CertPEM(ca.get()));
  WriteFile(other_ca_cert, CertPEM(other.get()));
  server = Leaf(dir, "server", ca.get(), ca_key.get());
  client = Leaf(dir, "client", ca.get(), ca_key.get());
  foreign_client = Leaf(dir, "foreign-client", other.get(), other_key.get());
  foreign_server = Leaf(dir, "foreign-server", other.get(), other_key.get());
}

std::string TLSMaterial::CAPEM() const { return ReadAll(ca_cert); }
std::string TLSMaterial::OtherCAPEM() const { return ReadAll(other_ca_cert); }

std::string TryTLSHandshake(int port, int max_version, const std::string& ca_file, const CertFiles* client) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // max_version caps the offered protocol version, letting a test force an older TLS version.
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (client != nullptr) {
    SSL_CTX_use_certificate_file(ctx.get(), client->cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), client->key.c_str(), SSL_FILETYPE_PEM);
  }
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A five-second receive timeout bounds the handshake and the follow-up read against a silent
  // server.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  // Errors left by earlier calls are cleared so the returned text describes only this handshake.
  ERR_clear_error();
  std::string result;
  if (SSL_connect(ssl.get()) != 1) {
    result = OpenSSLError();
  } else {
    // In TLS 1.3 the server judges the client certificate after the client
    // has finished: a rejection arrives as an alert on the first read.
    pollfd p{fd, POLLIN, 0};
    // If nothing arrives within 300 ms, the server is taken to have accepted the certificate and
    // result stays empty.
    if (::poll(&p, 1, 300) > 0) {
      char buf[64];
      if (SSL_read(ssl.get(), buf, sizeof buf) <= 0) {
        result = OpenSSLError();
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace qvmh::testing
