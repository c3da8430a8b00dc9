// Binding TCP listeners, with the error texts operators know.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"

namespace qvmh::netutil {

// An owned socket descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// "host:port" split in two; brackets around an IPv6 host are removed.
std::pair<std::string, std::string> SplitHostPort(std::string_view address);

// A TCP socket bound (not yet listening) to address ("host:port") on network
// "tcp", "tcp4" or "tcp6". An empty host means every address: on "tcp" the
// IPv6 wildcard, which also takes IPv4. SO_REUSEADDR is set. Errors read
// "listen <network> <address>: <cause>", e.g. "...: bind: address already in use".
errors::Result<UniqueFd> BindTCP(std::string_view network, std::string_view address);

// The local port of a bound socket.
int BoundPort(int fd);

}  // namespace qvmh::netutil
