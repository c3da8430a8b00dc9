/*
 * Blocks SIGINT and SIGTERM in the calling thread. A Channel then reads the chosen signals one at
 * a time from a nonblocking signalfd, and closes it on Unsubscribe or destruction.
 */
#include "signals/channel.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace qvmh::signals {

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: {
      const char* name = strsignal(sig);
      return name != nullptr ? name : "signal " + std::to_string(sig);
    }
  }
}

Channel::~Channel() { Unsubscribe(); }

errors::Status Channel::Subscribe(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  // Handing the current fd_ back replaces that descriptor's mask instead of opening another; with
  // fd_ at -1 a new one is made.
  int fd = ::signalfd(fd_, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    return errors::Fail(errors::FromErrno("signalfd", "", errno));
  }
  fd_ = fd;
  return {};
}

void Channel::Unsubscribe() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<int> Channel::TryReceive() {
  if (fd_ < 0) return std::nullopt;
  signalfd_siginfo info{};
  ssize_t n = ::read(fd_, &info, sizeof info);
  // An empty queue makes the read fail with EAGAIN, which also lands here.
  if (n != sizeof info) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace qvmh::signals
