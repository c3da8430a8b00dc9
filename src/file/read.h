// Reading whole files into memory.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "errors/error.h"

namespace qvmh::file {

// The file's whole content. Fails with "open <path>: <cause>" or
// "read <path>: <cause>", and with "read <path>: file is larger than N bytes"
// past max_bytes, so a device or a runaway file cannot exhaust memory.
errors::Result<std::string> ReadFile(const std::string& path,
                                     size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace qvmh::file
