// Runs a program to completion with a bounded wait, capturing its output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qvmh::testing {

struct ProcessResult {
  int exit_status = -1;  // exit code, or -1 when killed by a signal
  int signal = 0;        // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Starts argv[0] with the given arguments and an empty standard input; waits
// at most `limit`, then kills it by its process id.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qvmh::testing
