// A real HTTP/1.1 server on loopback, plain or TLS, whose answers a test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvmh::testing {

class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Headers are sent, then the connection is closed before the body.
    bool cut_body = false;
  };
  using Handler = std::function<Reply(const Request&)>;

  struct TLS {
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;  // when set, a verified client certificate is required
  };

  explicit HttpServer(Handler handler, std::optional<TLS> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Requests answered so far.
  int requests() const { return requests_.load(); }

  // A handler answering every request with the same status and body.
  static Handler Fixed(int status, std::string body = "");

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  struct SSLContext;
  std::unique_ptr<SSLContext> ssl_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

}  // namespace qvmh::testing
