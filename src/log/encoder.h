// The JSON record encoding: escaping, number and time formats, fields.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "log/field.h"

namespace qvmh::log {

// Appends s as a JSON string. Bytes that are not valid UTF-8 become U+FFFD, so
// the result is valid JSON whatever s holds.
void AppendJSONString(std::string& out, std::string_view s);

// Appends one field: a comma unless it opens the record's first slot or
// follows an opened namespace, then "key":value. Skip fields append nothing.
// Returns true when the field opened a nested object.
bool AppendField(std::string& out, const Field& f);

// Local time with milliseconds and the zone offset: 2026-12-16T06:46:44.123+0100,
// or ...Z when the offset is zero.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// "dir/file.cpp:42": the last directory and file name of the source, and the line.
std::string FormatCaller(const std::source_location& where);

// The general value text of a float: shortest digits, exponent form for very
// large or small magnitudes (1e+06, 123456, 1.5, 0.0001, 1e-05).
std::string FormatFloatGeneral(double v, bool single_precision);

}  // namespace qvmh::log
