// Loopback TCP peers for connection tests.
#pragma once

#include <string>

namespace qvmh::testing {

// A port on 127.0.0.1 held for the object's life, so nothing else takes it:
//   kRefusing  bound but never listening: connections are refused;
//   kSilent    listening, so the kernel completes connections, but nothing
//              ever accepts, reads or writes.
class LoopbackPort {
 public:
  enum class Mode { kRefusing, kSilent };
  explicit LoopbackPort(Mode mode);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qvmh::testing
