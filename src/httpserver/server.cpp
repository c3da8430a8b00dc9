/*
 * Serves HTTP/1.1 with one detached thread per accepted connection, all sharing one Impl that each
 * thread co-owns through shared_from_this, so the Impl lives until the Server and every connection
 * thread have let go of it. ListenAndServe runs Listen, then Serve: Serve waits on cv for a free
 * slot, polls the listener together with the wake pipe, registers each accepted socket in conns
 * under mu and starts HandleConnection for it. HandleConnection repeats ReadRequest, the handler
 * and WriteReply, flagging the connection active or idle as it goes. Shutdown and Close set a stop
 * flag, wake Serve through the pipe and shut sockets down; mu guards the flags, conns and port,
 * and cv is notified on every change to them.
 */
#include "httpserver/server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "ctx/context.h"
#include "netutil/bind.h"

namespace qvmh::httpserver {
namespace {

using Clock = std::chrono::steady_clock;

// Codes not listed get the generic phrase "Status", so the status line is always well formed, e.g.
// a handler's 302 is written as "HTTP/1.1 302 Status".
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// Turns the time left into a poll timeout: a deadline already past gives 0, so poll returns at
// once, and the cap of 2^30 ms keeps a far deadline within int. A deadline 1500.7 ms away gives
// 1500.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// Waits until fd is ready for events or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  // On EINTR the timeout is recomputed from the same deadline, so signals never extend the wait;
  // any other poll error counts as not ready.
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    // Also true for POLLERR or POLLHUP alone; the recv or send that follows then reports the
    // failure.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Returns false on time-out or a send error, possibly after part of data was sent. MSG_NOSIGNAL
// makes a peer reset fail the send with an error instead of raising SIGPIPE.
bool WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // A partial send only drops the bytes that went out; the rest waits for the next POLLOUT.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A trailing '\r' is also dropped, though only at the end.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// kClosed is a peer close, a recv error, or no first byte before the deadline, and gets no reply;
// kTimeout is a started request left unfinished; kTooLarge is answered with 431 and kBad with 400.
enum class ReadResult { kRequest, kClosed, kTimeout, kTooLarge, kBad };

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options options;
  Handler handler;

  // cv waiters are Serve, for a free slot or a stop flag, and Shutdown, for conns to empty or
  // connections to turn idle.
  std::mutex mu;
  std::condition_variable cv;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};  // wakes the accept loop
  int port = 0;
  bool shutting_down = false;
  bool closed = false;
  // active is set from the first byte of a request and cleared once its answer is written, which
  // decides whether Shutdown may cut the socket.
  struct Conn {
    int fd;
    bool active;  // inside a request, between its first byte and its response
  };
  // One entry per accepted socket, from accept until its thread erases it; its size is what
  // max_connections limits.
  std::map<uint64_t, Conn> conns;
  uint64_t next_id = 0;

  Impl(Options o, Handler h) : options(std::move(o)), handler(std::move(h)) {
    // Non-blocking so Wake never blocks on a full pipe and the drain loop in Serve stops when it
    // is empty. If pipe2 fails, both ends are -1: Wake does nothing and poll ignores the negative
    // fd.
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_pipe[0] = wake_pipe[1] = -1;
    }
  }
  // Runs when the last owner, the Server or a connection thread, lets go; connection sockets are
  // closed by their own threads.
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake_pipe) {
      if (fd >= 0) ::close(fd);
    }
  }

  // One byte is enough: while any byte is unread the read end stays readable, so a write lost to a
  // full pipe changes nothing.
  void Wake() {
    if (wake_pipe[1] >= 0) {
      char c = 1;
      (void)!::write(wake_pipe[1], &c, 1);
    }
  }

  // The stop check comes after binding, so a Shutdown or Close that ran earlier makes
  // ListenAndServe return ErrServerClosed; on that path the socket stays in fd and is never stored
  // in listen_fd.
  errors::Status Listen() {
    auto bound = netutil::BindTCP("tcp", options.address);
    if (!bound) {
      return errors::Fail(bound.error());
    }
    netutil::UniqueFd fd = std::move(*bound);
    if (::listen(fd.get(), 128) != 0) {
      return errors::Fail(errors::Error::New(
          fmt::format("listen tcp {}: {}", options.address, errors::ErrnoText(errno))));
    }
    // Read before taking mu; Port() returns this value once stored.
    const int bound_port = netutil::BoundPort(fd.get());
    std::lock_guard lock(mu);
    if (shutting_down || closed) {
      return errors::Fail(ErrServerClosed);
    }
    listen_fd = fd.release();
    port = bound_port;
    return {};
  }

  errors::Status Serve() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        // No accept happens while conns is full; later clients wait in the kernel backlog.
        // Connection threads notify cv when they leave, which reopens a slot.
        cv.wait(lock, [&] { return shutting_down || closed || static_cast<int>(conns.size()) < options.max_connections; });
        if (shutting_down || closed) return errors::Fail(ErrServerClosed);
      }
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      // No timeout: only a pending connection or a wake byte ends the wait. After EINTR both
      // revents are 0 and the loop starts over.
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR) {
        return errors::Fail(errors::Error::New(fmt::format("accept: {}", errors::ErrnoText(errno))));
      }
      // Draining every byte keeps the next poll from returning at once; continue then rechecks the
      // stop flags and the slot count under mu.
      if (fds[1].revents != 0) {
        char buf[64];
        while (::read(wake_pipe[0], buf, sizeof buf) > 0) {
        }
        continue;  // the loop head sees why it was woken
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Transient failures retry. With EMFILE or ENFILE the pending connection stays queued and
        // the listener stays readable, so the 50 ms sleep keeps the loop from spinning.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return errors::Fail(errors::Error::New(fmt::format("accept: {}", errors::ErrnoText(errno))));
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The entry is made before the thread starts, so the slot count includes it and Shutdown or
      // Close can reach its socket at once.
      uint64_t id = 0;
      {
        std::lock_guard lock(mu);
        id = next_id++;
        conns[id] = Conn{fd, false};
      }
      // The thread holds self, so the Impl outlives the Server's destructor while it runs. It is
      // detached, and nothing ever joins it.
      std::thread([self = shared_from_this(), id, fd] { self->HandleConnection(id, fd); }).detach();
    }
  }

  // Reads one request head (and discards its body) into req.
  ReadResult ReadRequest(int fd, std::string& buffer, Request& req, Clock::time_point first_byte_deadline,
                         uint64_t id) {
    // Until a first byte arrives, the caller's deadline applies (read timeout for a first request,
    // idle timeout after) and running out of it is a silent kClosed. Once a request starts, either
    // here from leftover pipelined bytes or at its first recv, a fresh read_timeout covers the
    // rest of the head and the body, and the connection is marked active.
    Clock::time_point deadline = first_byte_deadline;
    bool started = !buffer.empty();
    if (started) {
      deadline = Clock::now() + options.read_timeout;
      MarkActive(id, true);
    }
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Checked before each recv, so the buffer can reach max_header_bytes plus 8192 bytes before
      // the head is found or refused.
      if (buffer.size() > options.max_header_bytes) return ReadResult::kTooLarge;
      if (!WaitFor(fd, POLLIN, deadline)) return started ? ReadResult::kTimeout : ReadResult::kClosed;
      char chunk[8192];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // n == 0 is an orderly close by the peer; a negative n other than EINTR is a read error.
      if (n <= 0) return ReadResult::kClosed;
      if (!started) {
        started = true;
        deadline = Clock::now() + options.read_timeout;
        MarkActive(id, true);
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    // The terminator was found, but the head before it is still over the limit.
    if (head_end > options.max_header_bytes) return ReadResult::kTooLarge;
    std::string_view head(buffer.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // Splitting at the first and last space puts any inner spaces in the target: "GET /a b
    // HTTP/1.1" gives target "/a b". A line with one space or none, or with an empty method or
    // target, is kBad.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return ReadResult::kBad;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    // Any version starting with "HTTP/1." passes, "HTTP/1.0" included.
    if (req.method.empty() || req.target.empty() || !version.starts_with("HTTP/1.")) return ReadResult::kBad;
    // With no '?', find returns npos and path is the whole target.
    req.path = req.target.substr(0, req.target.find('?'));
    req.headers.clear();
    size_t content_length = 0;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      size_t eol = rest.find("\r\n");
      std::string_view h = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos || colon == 0) return ReadResult::kBad;
      std::string name(h.substr(0, colon));
      std::string value(TrimSpace(h.substr(colon + 1)));
      std::string lower = Lower(name);
      if (lower == "transfer-encoding") return ReadResult::kBad;  // no request here carries a body
      if (lower == "content-length") {
        char* end = nullptr;
        unsigned long long v = std::strtoull(value.c_str(), &end, 10);
        // An empty, non-numeric or too large value is answered with 431, not 400. Since value is
        // trimmed, "-1" wraps to a huge number and lands here too. If the header repeats, the last
        // valid value wins.
        if (end == value.c_str() || *end != '\0' || v > options.max_header_bytes) return ReadResult::kTooLarge;
        content_length = static_cast<size_t>(v);
      }
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    // Drops the head and its blank line; what follows is body or the next pipelined request.
    buffer.erase(0, head_end + 4);
    // A body is not used by any path here: read it past and drop it.
    while (buffer.size() < content_length) {
      // The body shares the deadline started at the request's first byte.
      if (!WaitFor(fd, POLLIN, deadline)) return ReadResult::kTimeout;
      char chunk[8192];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ReadResult::kClosed;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    // Bytes past the body stay buffered, so the next ReadRequest treats that request as already
    // started.
    buffer.erase(0, content_length);
    return ReadResult::kRequest;
  }

  void MarkActive(uint64_t id, bool active) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(id); it != conns.end()) it->second.active = active;
    // The notify lets Shutdown look at the connections again after any change to an active flag.
    cv.notify_all();
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return shutting_down || closed;
  }

  // Marks the connection idle; true when it may wait for another request.
  bool MayContinue(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it != conns.end()) it->second.active = false;
    cv.notify_all();
    // Clearing active and reading the stop flags under one lock means Shutdown either sees this
    // connection idle and shuts its socket, or this thread sees the stop and leaves.
    return !shutting_down && !closed;
  }

  void HandleConnection(uint64_t id, int fd) {
    std::string buffer;
    bool first = true;
    for (;;) {
      // The first request of a connection gets read_timeout to start; every later one gets
      // idle_timeout.
      const auto wait = first ? options.read_timeout : options.idle_timeout;
      first = false;
      Request req;
      ReadResult got = ReadRequest(fd, buffer, req, Clock::now() + wait, id);
      if (got != ReadResult::kRequest) {
        // The 431 and 400 replies pass "GET" so their body is sent, and always close the
        // connection; kClosed and kTimeout end it without a reply.
        if (got == ReadResult::kTooLarge) {
          WriteReply(fd, Reply{431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large"}, "GET",
                     false, Clock::now() + options.write_timeout);
        } else if (got == ReadResult::kBad) {
          WriteReply(fd, Reply{400, "text/plain; charset=utf-8", "400 Bad Request"}, "GET", false,
                     Clock::now() + options.write_timeout);
        }
        break;
      }
      // Taken before the handler runs, so handler time counts against write_timeout. A handler
      // that outlasts it gets no reply written, and the connection is closed.
      const auto write_deadline = Clock::now() + options.write_timeout;
      Reply reply;
      try {
        reply = handler(req);
      } catch (const std::exception&) {
        reply = Reply{500, "text/plain; charset=utf-8", "500 Internal Server Error\n"};
      }
      // The connection stays active until its answer is written: a shutdown
      // meanwhile waits for it instead of cutting it off.
      const bool keep_alive = WantsKeepAlive(req) && !Stopping();
      const bool written =
          Clock::now() < write_deadline && WriteReply(fd, reply, req.method, keep_alive, write_deadline);
      // Called even after a failed write, so active is always cleared before the thread decides to
      // leave.
      const bool may_continue = MayContinue(id);
      if (!written || !keep_alive || !may_continue) {
        break;
      }
    }
    // Closing under mu means Shutdown and Close, which call shutdown on conns' fds under the same
    // lock, never reach a descriptor number the system has already reused. The notify frees a slot
    // for Serve and lets Shutdown see conns empty.
    std::lock_guard lock(mu);
    conns.erase(id);
    ::close(fd);
    cv.notify_all();
  }

  // The first Connection header decides, compared whole and case-insensitively: only "close" ends
  // the connection. Without that header the connection is kept, whatever the HTTP version.
  static bool WantsKeepAlive(const Request& req) {
    for (const auto& [k, v] : req.headers) {
      if (Lower(k) == "connection") return Lower(v) != "close";
    }
    return true;
  }

  static bool WriteReply(int fd, const Reply& r, std::string_view method, bool keep_alive,
                         Clock::time_point deadline) {
    // Content-Length is always the body size, even for HEAD, whose body is left off below.
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Content-Type-Options: nosniff\r\n{}\r\n",
        r.status, ReasonPhrase(r.status), r.content_type, r.body.size(),
        keep_alive ? "" : "Connection: close\r\n");
    if (method != "HEAD") out += r.body;
    return WriteAll(fd, out, deadline);
  }

  // Runs with mu already held by Shutdown or Close. The listening socket is shut down here but
  // only closed by ~Impl; the wake byte makes Serve's poll return so it sees the stop flag.
  void CloseListener() {
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    Wake();
    cv.notify_all();
  }
};

Server::Server(Options options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

// Does not wait: running connection threads keep the Impl alive and end on their own.
Server::~Server() { (void)Close(); }

errors::Status Server::ListenAndServe() {
  if (auto listening = impl_->Listen(); !listening) {
    return listening;
  }
  return impl_->Serve();
}

// Reads under mu because Listen stores the port from the serving thread.
int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

errors::Status Server::Shutdown(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  impl_->shutting_down = true;
  impl_->CloseListener();
  for (;;) {
    // Idle connections are closed now; active ones when their request is done.
    for (auto& [id, c] : impl_->conns) {
      // Runs again after every wake-up, so a connection that turns idle later is cut then; the
      // shutdown makes its blocked read fail and its thread erase it.
      if (!c.active) ::shutdown(c.fd, SHUT_RDWR);
    }
    if (impl_->conns.empty()) return {};
    // Any notify wakes this wait; only when the deadline has passed with connections left does it
    // fail, and those threads keep running.
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout && !impl_->conns.empty()) {
      return errors::Fail(ctx::ErrDeadlineExceeded);
    }
  }
}

errors::Status Server::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  impl_->CloseListener();
  // Every socket is shut down, so blocked reads and writes fail and each thread erases itself;
  // nothing waits for that, and the result is always success.
  for (auto& [id, c] : impl_->conns) ::shutdown(c.fd, SHUT_RDWR);
  return {};
}

}  // namespace qvmh::httpserver
