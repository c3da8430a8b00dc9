/*
 * Exercises the HTTP server through real loopback sockets. Running starts Server::ListenAndServe
 * on its own thread on a free port and waits until Port() reports it. RawClient writes exact bytes
 * and reads with deadlines, so tests control framing, pauses and timing. The tests cover
 * keep-alive, refusal of malformed requests, read, idle and write timeouts, bounded graceful
 * Shutdown, Close and listen failures. The 300ms timeouts in Quick are what most deadlines in the
 * tests are sized against.
 */
#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctx/context.h"

namespace qvmh::httpserver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server on a free loopback port, served on its own thread.
class Running {
 public:
  explicit Running(Handler handler, Options o = Quick()) {
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(o, std::move(handler));
    // result_ is written on the server thread and read only in Stop, after the join.
    thread_ = std::jthread([this] { result_ = server_->ListenAndServe(); });
    for (int i = 0; i < 500 && server_->Port() == 0; ++i) std::this_thread::sleep_for(2ms);
  }
  // Close comes before resetting thread_ because assigning an empty jthread joins the old one, so
  // ListenAndServe has to return first.
  ~Running() {
    (void)server_->Close();
    thread_ = {};
  }
  static Options Quick() {
    Options o;
    o.read_timeout = 300ms;
    o.write_timeout = 300ms;
    o.idle_timeout = 300ms;
    return o;
  }
  Server& server() { return *server_; }
  int port() { return server_->Port(); }
  // Joins the server thread before reading result_; the caller must already have ended serving
  // with Shutdown or Close, or the join waits.
  errors::Status Stop() {
    thread_ = {};
    return result_;
  }

 private:
  std::unique_ptr<Server> server_;
  errors::Status result_;
  // Declared after server_, so it is destroyed and joined before the Server it runs.
  std::jthread thread_;
};

// A raw client connection, for exact control over what is sent and when.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect outcome is only recorded; Send and the reads still use fd_ when it failed.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; a short send is not retried.
  void Send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything received until the peer closes or `limit` passes.
  std::string ReadUntilClosed(std::chrono::milliseconds limit = 3s, bool* closed = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The remaining time is recomputed each pass, so the total wait never exceeds limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        if (closed) *closed = false;
        return out;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // One response of a known body length.
  std::string ReadResponse(std::chrono::milliseconds limit = 3s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t head = out.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        size_t len = std::stoul(out.substr(cl + 16));
        if (out.size() >= head + 4 + len) return out;
      }
      pollfd p{fd_, POLLIN, 0};
      // Short 50ms polls make the loop recheck the deadline.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

Handler Echo() {
  // The body is the method, one space and the path, so its length is predictable.
  return [](const Request& r) { return Reply{200, "text/plain", r.method + " " + r.path}; };
}

TEST(HttpServer, AnswersAndKeepsTheConnectionAlive) {
  Running s(Echo());
  RawClient c(s.port());
  c.Send("GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string first = c.ReadResponse();
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\n\r\nGET /metrics"));
  // "HEAD /other" is 11 bytes, hence Content-Length 11 with no body bytes sent; ReadResponse would
  // wait for those 11 bytes, so a short ReadUntilClosed is used.
  c.Send("HEAD /other HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
  std::string second = c.ReadUntilClosed(200ms);
  EXPECT_THAT(second, StartsWith("HTTP/1.1 200 OK\r\n")) << "the same connection serves the next request";
  EXPECT_THAT(second, HasSubstr("Content-Length: 11\r\n"));
  EXPECT_FALSE(second.ends_with("HEAD /other")) << "no body for HEAD";
}

TEST(HttpServer, MalformedAndOversizedRequestsAreRefused) {
  Options o = Running::Quick();
  o.max_header_bytes = 1024;
  Running s(Echo(), o);
  // Each request goes on a fresh connection and must get the listed status line and then a close;
  // the 4096-byte header exceeds the 1024-byte limit and gets 431, and a chunked body is refused
  // with 400.
  const std::pair<std::string, std::string> cases[] = {
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / SPDY/3\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nX: " + std::string(4096, 'x') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& [request, status] : cases) {
    RawClient c(s.port());
    c.Send(request);
    bool closed = false;
    EXPECT_THAT(c.ReadUntilClosed(2s, &closed), StartsWith(status)) << request.substr(0, 40);
    EXPECT_TRUE(closed);
  }
}

TEST(HttpServer, SlowClientsAndIdleConnectionsAreDropped) {
  Running s(Echo());
  RawClient partial(s.port());
  // The header stops mid-line, so only the 300ms read timeout can end the connection within the 3s
  // wait.
  partial.Send("GET /metrics HTTP/1.1\r\nHost:");  // and then nothing
  bool closed = false;
  partial.ReadUntilClosed(3s, &closed);
  EXPECT_TRUE(closed) << "read timeout";

  RawClient idle(s.port());
  // After the answer nothing more is sent, and the 300ms idle timeout must close the connection.
  idle.Send("GET / HTTP/1.1\r\n\r\n");
  std::string got = idle.ReadUntilClosed(3s, &closed);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(closed) << "idle timeout";
}

TEST(HttpServer, HandlerSlowerThanTheWriteTimeoutGetsNoAnswer) {
  // The 500ms handler outlasts the 300ms write timeout, so no bytes arrive and the connection is
  // closed.
  Running s([](const Request&) {
    std::this_thread::sleep_for(500ms);
    return Reply{200, "text/plain", "late"};
  });
  RawClient c(s.port());
  c.Send("GET / HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.ReadUntilClosed(3s, &closed), "");
  EXPECT_TRUE(closed);
}

TEST(HttpServer, ShutdownWaitsForRequestsInProgressWithinItsBound) {
  Options o = Running::Quick();
  // The write timeout is raised so the 400ms handler is not cut off the way it is in the previous
  // test.
  o.write_timeout = 5s;
  std::atomic<bool> in_handler{false};
  Running s(
      [&](const Request&) {
        in_handler = true;
        std::this_thread::sleep_for(400ms);
        return Reply{200, "text/plain", "done"};
      },
      o);
  RawClient idle(s.port());  // connected, never sends: closed by Shutdown at once
  RawClient busy(s.port());
  busy.Send("GET / HTTP/1.1\r\n\r\n");
  while (!in_handler) std::this_thread::sleep_for(5ms);

  // Succeeds once the busy request has finished, well inside the 5s bound.
  EXPECT_TRUE(s.server().Shutdown(5s).has_value());
  EXPECT_THAT(busy.ReadUntilClosed(), StartsWith("HTTP/1.1 200")) << "the request in progress finished";
  // After Shutdown, ListenAndServe returns ErrServerClosed.
  EXPECT_TRUE(s.Stop().error().Is(ErrServerClosed));
  EXPECT_FALSE(RawClient(s.port()).connected()) << "no new connections";
}

TEST(HttpServer, ShutdownPastItsBoundReportsTheDeadlineAndCloseDropsTheRest) {
  std::atomic<bool> in_handler{false};
  Options o = Running::Quick();
  o.write_timeout = 5s;
  Running s(
      [&](const Request&) {
        in_handler = true;
        std::this_thread::sleep_for(1s);
        return Reply{200, "text/plain", "done"};
      },
      o);
  RawClient busy(s.port());
  busy.Send("GET / HTTP/1.1\r\n\r\n");
  while (!in_handler) std::this_thread::sleep_for(5ms);
  // A 100ms bound against a 1s handler must return ErrDeadlineExceeded, and then Close drops the
  // connection, so the client reads nothing.
  auto graceful = s.server().Shutdown(100ms);
  ASSERT_FALSE(graceful.has_value());
  EXPECT_TRUE(graceful.error().Is(ctx::ErrDeadlineExceeded));
  EXPECT_TRUE(s.server().Close().has_value());
  bool closed = false;
  EXPECT_EQ(busy.ReadUntilClosed(500ms, &closed), "");
  EXPECT_TRUE(closed) << "the connection is dropped while the handler still runs";
}

TEST(HttpServer, ListenFailureNamesTheAddress) {
  Running taken(Echo());
  Options o = Running::Quick();
  // Binds the port the running server already holds, so listening must fail with this exact text.
  o.address = "127.0.0.1:" + std::to_string(taken.port());
  Server second(o, Echo());
  auto r = second.ListenAndServe();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "listen tcp " + o.address + ": bind: address already in use");
}

}  // namespace
}  // namespace qvmh::httpserver
