/*
 * Holds a loopback TCP socket bound to a kernel-chosen port for the object's life, listening or
 * not according to the mode.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace qvmh::testing {

LoopbackPort::LoopbackPort(Mode mode) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // A bound socket that never listens makes connections to its port refused.
  if (mode == Mode::kSilent) {
    ::listen(fd_, 64);
  }
}

LoopbackPort::~LoopbackPort() { ::close(fd_); }

}  // namespace qvmh::testing
