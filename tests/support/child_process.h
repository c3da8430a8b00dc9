// A program started in the background, its output captured to files, waited
// for with bounds and stopped by its process id.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/temp_dir.h"

namespace qvmh::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills and reaps the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  // The exit status (or 128 + the signal that ended it); nullopt when still
  // running after limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);

  std::string Out() const;
  std::string Err() const;

  // Waits until the standard output holds needle; false after limit.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace qvmh::testing
