/*
 * Runs a minimal HTTP/1.1 server on a kernel-chosen loopback port, optionally in TLS with an
 * optional required client certificate. One background thread polls the listening socket and
 * serves each accepted connection to completion before taking the next: it reads the request head,
 * passes method, path and headers to the test's handler, counts the request and writes one reply
 * with Connection: close. Request bodies are never read.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qvmh::testing {

// Owns the OpenSSL context so it is freed even when the constructor throws on a bad certificate or
// key.
struct HttpServer::SSLContext {
  SSL_CTX* ctx = nullptr;
  ~SSLContext() { SSL_CTX_free(ctx); }
};

namespace {

// One connection's byte stream, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  long Read(char* buf, size_t n) {
    return ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::read(fd_, buf, n);
  }
  void Write(const std::string& data) {
    size_t off = 0;
    // Loops because a write may take only part of the data; it stops silently at the first error
    // or send timeout.
    while (off < data.size()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                               : ::write(fd_, data.data() + off, data.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

HttpServer::Handler HttpServer::Fixed(int status, std::string body) {
  return [status, body = std::move(body)](const Request&) { return Reply{status, body, {}}; };
}

HttpServer::HttpServer(Handler handler, std::optional<TLS> tls) : handler_(std::move(handler)) {
  if (tls) {
    ssl_ = std::make_unique<SSLContext>();
    ssl_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ssl_->ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ssl_->ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test HTTPS server: bad certificate or key");
    }
    if (!tls->client_ca_file.empty()) {
      SSL_CTX_load_verify_locations(ssl_->ctx, tls->client_ca_file.c_str(), nullptr);
      // With a client CA set, a peer without a certificate that verifies against it fails the
      // handshake.
      SSL_CTX_set_verify(ssl_->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding with a zero port lets the kernel pick one, read back just below with getsockname.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test HTTP server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  // stop_ is set before the join; Serve checks it between connections and after each 50 ms poll
  // timeout.
  thread_ = {};  // joins
  ::close(listen_fd_);
}

void HttpServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    HandleConnection(fd);
    ::close(fd);
  }
}

void HttpServer::HandleConnection(int fd) {
  SSL* ssl = nullptr;
  if (ssl_) {
    ssl = SSL_new(ssl_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      // Clearing the error queue keeps this failure from surfacing in later OpenSSL calls on this
      // thread.
      ERR_clear_error();
      return;
    }
  }
  Stream stream(fd, ssl);
  std::string in;
  char buf[4096];
  // Reads until the blank line that ends the head, or until 64 KiB, whichever comes first.
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < (1 << 16)) {
    long n = stream.Read(buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  Request req;
  size_t line_end = in.find("\r\n");
  std::string line = in.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  req.method = line.substr(0, sp1);
  // For "GET /health HTTP/1.1", sp1 is 3 and sp2 is 11, so method is GET and path is /health.
  req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end + 2;
  while (pos < in.size()) {
    size_t end = in.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    std::string h = in.substr(pos, end - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      // The value starts after the colon and any spaces; the name keeps its case.
      req.headers.emplace_back(h.substr(0, colon), h.substr(h.find_first_not_of(' ', colon + 1)));
    }
    pos = end + 2;
  }
  Reply reply = handler_(req);
  ++requests_;
  // Content-Length always gives the full body size, so with cut_body the client sees the
  // connection close before the promised bytes.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", reply.status,
                                Reason(reply.status), reply.body.size());
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  if (!reply.cut_body) out += reply.body;
  stream.Write(out);
}

}  // namespace qvmh::testing
