// The HTTP(S) client shape shared by every probe of the service.
//
// One Client is one connection pool: requests made through it may reuse its
// idle connections; nothing is shared between clients. Build one per check
// call or scrape and drop it at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace qvmh::httpclient {

// TLS material: each item from a PEM file or from PEM text in memory.
struct PEMSource {
  std::string path;  // used when set
  std::string pem;   // used when path is empty and this is not
  bool empty() const { return path.empty() && pem.empty(); }
};

struct Options {
  std::chrono::milliseconds connect_timeout{15000};   // TCP connect
  std::chrono::milliseconds keepalive_period{15000};  // TCP keep-alive probes
  std::chrono::milliseconds idle_conn_timeout{25000};  // idle pooled connection lifetime
  std::chrono::milliseconds request_timeout{5000};    // whole request: connect, send, headers, body
  // HTTPS: verify the server's chain and name (false: accept any server).
  bool verify_server = true;
  // Trusted CAs; with verification on and none given, the system store.
  PEMSource ca;
  // Client certificate and key, presented when given.
  PEMSource client_cert;
  PEMSource client_key;
  long max_redirects = 10;  // one more is a transport error
  // A body larger than this is not kept: the response carries a body error.
  size_t max_body_bytes = 64u << 20;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;
  // Set when the status and headers arrived but the body could not be read
  // whole (reset, time-out, size limit).
  std::optional<errors::Error> body_error;
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // GET url with no body and no headers of our own; no proxy is ever used,
  // whatever the environment says. Fails when no response arrived (refused,
  // time-out, TLS failure, too many redirects).
  errors::Result<Response> Get(const std::string& url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks that url is an absolute http or https URL that a request can be
// made for; the error is "parse "<url>": <reason>".
errors::Status ValidateURL(const std::string& url);

}  // namespace qvmh::httpclient
