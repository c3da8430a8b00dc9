// Durations in the text form operators write and read: a decimal number with a
// unit suffix, possibly several (5s, 500ms, 1m30s, 1.5h, -2us).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace qvmh::timeutil {

// Parses "[-+]?([0-9]*(\.[0-9]*)?[a-z]+)+" with the units ns, us (also µs and
// μs), ms, s, m and h; "0" alone is zero. Out-of-range values are errors.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text of d: "0s", "1.5s", "2m0s", "1h0m0s", "500ms", "1.2µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// s in double quotes, with quotes, backslashes and non-printable bytes escaped.
std::string Quote(std::string_view s);

}  // namespace qvmh::timeutil
