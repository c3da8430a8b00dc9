/*
 * Parses PEM with OpenSSL. ForEachPEMBlock hands each block's name and DER bytes to a callback,
 * and CertPoolFromPEM and ReadKeyPair decode the CERTIFICATE blocks and re-encode them as PEM.
 * ReadKeyPair also reads the private key and checks it against the first certificate, returning
 * both as PEM text for the gRPC SSL options. Each OpenSSL object is owned by a unique_ptr with its
 * matching free function, and the OpenSSL error queue is cleared after expected failures.
 */
#include "grpcutil/pem.h"

#include <fmt/format.h>

#include "file/read.h"
#include "timeutil/duration.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qvmh::grpcutil {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The memory BIO reads data in place, so data must outlive the returned BIO.
BioPtr ReadBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioText(BIO* bio) {
  char* p = nullptr;
  // p points into the BIO's own buffer; the string copies it before the BIO is freed.
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Walks the PEM blocks of data, calling f(name, der) for each; stops at the
// first block that is not valid PEM, like any PEM reader.
template <class F>
void ForEachPEMBlock(std::string_view data, F&& f) {
  BioPtr in = ReadBio(data);
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_der = nullptr;
    long len = 0;
    // Any result other than 1 ends the walk, including a clean end of input. The error that end of
    // input leaves on the queue is cleared after the loop.
    if (PEM_read_bio(in.get(), &raw_name, &raw_header, &raw_der, &len) != 1) {
      break;
    }
    std::unique_ptr<char, OpenSSLFree> name(raw_name);
    std::unique_ptr<char, OpenSSLFree> header(raw_header);
    std::unique_ptr<unsigned char, OpenSSLFree> der(raw_der);
    // der is passed by value, so when the callback's d2i_X509 advances its copy, the owned pointer
    // stays intact for freeing.
    f(std::string_view(name.get()), der.get(), len);
  }
  ERR_clear_error();
}

std::string CertToPEM(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  return BioText(out.get());
}

}  // namespace

CertPool CertPoolFromPEM(std::string_view pem) {
  CertPool pool;
  ForEachPEMBlock(pem, [&](std::string_view name, const unsigned char* der, long len) {
    // Other blocks, such as private keys, are skipped and not counted.
    if (name != "CERTIFICATE") return;
    X509Ptr cert(d2i_X509(nullptr, &der, len));
    if (!cert) return;
    // Re-encoding keeps only the certificates and drops block headers and any text between blocks.
    pool.pem += CertToPEM(cert.get());
    ++pool.count;
  });
  ERR_clear_error();
  return pool;
}

namespace {

errors::Result<KeyPair> ReadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert_text = file::ReadFile(cert_path);
  if (!cert_text) return errors::Fail(cert_text.error());
  auto key_text = file::ReadFile(key_path);
  if (!key_text) return errors::Fail(key_text.error());

  KeyPair pair;
  X509Ptr leaf;
  ForEachPEMBlock(*cert_text, [&](std::string_view name, const unsigned char* der, long len) {
    if (name != "CERTIFICATE") return;
    X509Ptr cert(d2i_X509(nullptr, &der, len));
    if (!cert) return;
    pair.cert_chain_pem += CertToPEM(cert.get());
    // The first certificate becomes the leaf that is checked against the key; later ones only join
    // the chain.
    if (!leaf) leaf = std::move(cert);
  });
  if (!leaf) {
    return errors::Fail(errors::Error::New("tls: failed to find any PEM data in certificate input"));
  }

  BioPtr key_in = ReadBio(*key_text);
  // Takes the first private key that PEM_read_bio_PrivateKey finds in the key text.
  KeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) {
    return errors::Fail(errors::Error::New("tls: failed to find any PEM data in key input"));
  }
  // The leaf's public key is compared with the private key, so a mismatched pair fails here rather
  // than during the handshake.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::Fail(errors::Error::New("tls: private key does not match public key"));
  }
  BioPtr key_out(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written out unencrypted.
  PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  pair.private_key_pem = BioText(key_out.get());
  return pair;
}

}  // namespace

errors::Result<KeyPair> LoadKeyPair(std::string_view role, const std::string& cert_path,
                                    const std::string& key_path) {
  auto pair = ReadKeyPair(cert_path, key_path);
  if (!pair) {
    // The cause stays reachable through Is. The message names the role and both paths, passed
    // through timeutil::Quote, followed by the cause, such as "open <path>: <errno text>".
    return errors::Fail(errors::Error::Wrap(
        fmt::format("failed to load {} certificate or key pair from {} or {}", role,
                    timeutil::Quote(cert_path), timeutil::Quote(key_path)),
        pair.error()));
  }
  return pair;
}

}  // namespace qvmh::grpcutil
