/*
 * Resolves an address text and creates a bound TCP socket owned by UniqueFd, which closes it on
 * destruction or move-assignment; listen is not called here. BindTCP splits the address, resolves
 * it passively, prefers an IPv6 wildcard that also takes IPv4 when no host is given, then binds.
 * BoundPort reads the port back, as needed after binding port 0.
 */
#include "netutil/bind.h"

#include <cerrno>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qvmh::netutil {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the current descriptor before taking the other's, and leaves the source at -1 so it
// closes nothing; self-assignment changes nothing.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// Splits at the last colon so "[::1]:8080" gives host "::1" and port "8080"; ":8080" gives an
// empty host, and "8080" with no colon becomes the whole port.
std::pair<std::string, std::string> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? std::string_view() : address.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? address : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

errors::Result<UniqueFd> BindTCP(std::string_view network, std::string_view address) {
  auto fail = [&](std::string_view cause) {
    return errors::Fail(errors::Error::New(fmt::format("listen {} {}: {}", network, address, cause)));
  };
  const auto [host, port] = SplitHostPort(address);
  addrinfo hints{};
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE yields wildcard addresses for a null host; AI_NUMERICSERV accepts only a numeric
  // port, skipping service-name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return fail(gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  // With no host, prefer the IPv6 wildcard, which also takes IPv4.
  const addrinfo* chosen = res;
  if (host.empty()) {
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      // The last IPv6 entry in the list wins; without one the first entry stays.
      if (a->ai_family == AF_INET6) chosen = a;
    }
  }
  UniqueFd fd(::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(fmt::format("socket: {}", errors::ErrnoText(errno)));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (chosen->ai_family == AF_INET6 && host.empty()) {
    int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), chosen->ai_addr, chosen->ai_addrlen) != 0) {
    return fail(fmt::format("bind: {}", errors::ErrnoText(errno)));
  }
  return fd;
}

// The port is read in network byte order from the IPv6 or IPv4 address layout, chosen by the bound
// family.
int BoundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

}  // namespace qvmh::netutil
