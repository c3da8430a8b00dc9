// Termination signals delivered as values instead of killing the process.
//
// BlockTerminationSignals must run first thing in main, before any thread
// exists: every thread inherits the blocked mask, so SIGINT and SIGTERM stay
// pending until a subscribed Channel takes them (one of a kind at a time, as
// the kernel keeps them), instead of ending the process from some thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "errors/error.h"

namespace qvmh::signals {

void BlockTerminationSignals();

// "interrupt" for SIGINT, "terminated" for SIGTERM, else the system's name.
std::string SignalName(int sig);

class Channel {
 public:
  Channel() = default;
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Delivers the given (blocked) signals into this channel until Unsubscribe.
  errors::Status Subscribe(std::initializer_list<int> sigs);
  void Unsubscribe();

  // Readable while a signal waits; -1 when not subscribed.
  int fd() const { return fd_; }

  // The next waiting signal, without blocking.
  std::optional<int> TryReceive();

 private:
  int fd_ = -1;
};

}  // namespace qvmh::signals
