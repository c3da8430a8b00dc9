// A small HTTP/1.1 server with the time bounds of a long-running service.
//
// - read timeout: a whole request (line, headers, body) must arrive within it;
// - write timeout: the response must be written within it, counted from the
//   end of the request headers (a slower handler gets its connection closed);
// - idle timeout: how long a keep-alive connection may wait for its next request;
// - Shutdown closes the listener and idle connections at once and waits for
//   requests in progress; Close drops every connection immediately.
//
// One thread per connection, at most max_connections at a time (further
// clients wait in the listen backlog). Handler threads that outlive Close do
// not keep the server's memory alive beyond what they use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace qvmh::httpserver {

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Reply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

using Handler = std::function<Reply(const Request&)>;

struct Options {
  std::string address;  // host:port; an empty host means every address
  std::chrono::milliseconds read_timeout{60000};
  std::chrono::milliseconds write_timeout{120000};
  std::chrono::milliseconds idle_timeout{240000};
  size_t max_header_bytes = 1 << 20;
  int max_connections = 256;
};

// "http: Server closed": ListenAndServe's result after Shutdown or Close.
inline const errors::Error ErrServerClosed = errors::Error::New("http: Server closed");

class Server {
 public:
  Server(Options options, Handler handler);
  ~Server();  // closes, without waiting for handlers still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and serves until Shutdown or Close (then
  // ErrServerClosed), or fails with "listen tcp <addr>: <cause>".
  errors::Status ListenAndServe();

  // The bound port, once listening (0 before).
  int Port() const;

  // Graceful: no new connections, idle ones closed, requests in progress
  // finish. Fails with ctx::ErrDeadlineExceeded when they do not within timeout.
  errors::Status Shutdown(std::chrono::milliseconds timeout);

  // Immediate: the listener and every connection are closed.
  errors::Status Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qvmh::httpserver
