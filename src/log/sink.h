// Where log records go: the standard streams or files opened for appending.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace qvmh::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole record. Called under the logger's write lock.
  virtual errors::Status Write(std::string_view record) = 0;
};

// "stdout" and "stderr" are the process's standard streams; any other name is
// a file path, opened for appending and created with mode 0666 (less umask).
errors::Result<std::shared_ptr<Sink>> OpenSink(const std::string& name);

}  // namespace qvmh::log
