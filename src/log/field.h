// Typed log fields.
//
// A Field is one key with a value of a fixed kind. Callers build them with the
// constructors below (String, Int, NamedError, ...) or let the logger convert
// loose key/value arguments into them (see logger.h).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace qvmh::log {

enum class Kind : uint8_t {
  kSkip,       // writes nothing
  kString,
  kInt8, kInt16, kInt32, kInt64,
  kUint8, kUint16, kUint32, kUint64,
  kFloat32, kFloat64,
  kBool,
  kDuration,   // written as text, like 1.5s
  kTime,       // written in the record's time format
  kBinary,     // written as base64 text
  kStringer,   // a value with a text form, written as that text
  kAny,        // a generic value, written as its JSON form
  kNamespace,  // opens a nested object holding every field after it
};

struct Field {
  std::string key;
  Kind kind = Kind::kSkip;
  int64_t integer = 0;    // signed integers, booleans, durations (ns), times (ns since epoch)
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;       // strings, stringer texts, binary bytes, generic JSON
};

// A value with a text method, like String() on a status or an address.
template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

Field String(std::string key, std::string_view value);
Field Int(std::string key, int64_t value);
Field Int8(std::string key, int8_t value);
Field Int16(std::string key, int16_t value);
Field Int32(std::string key, int32_t value);
Field Int64(std::string key, int64_t value);
Field Uint(std::string key, uint64_t value);
Field Uint8(std::string key, uint8_t value);
Field Uint16(std::string key, uint16_t value);
Field Uint32(std::string key, uint32_t value);
Field Uint64(std::string key, uint64_t value);
Field Float32(std::string key, float value);
Field Float64(std::string key, double value);
Field Bool(std::string key, bool value);
Field Duration(std::string key, std::chrono::nanoseconds value);
Field Time(std::string key, std::chrono::system_clock::time_point value);
Field Binary(std::string key, std::span<const uint8_t> value);
Field Namespace(std::string key);
Field Skip();

// The field "error" with err's text; a skip field for a null error.
Field NamedError(const errors::Error& err);
Field NamedError(const errors::Error* err);
Field NamedError(const std::optional<errors::Error>& err);

// A field written as value's text.
Field Stringer(std::string key, std::string_view text);
template <HasStringMethod T>
Field Stringer(std::string key, const T& value) {
  return Stringer(std::move(key), std::string_view(value.String()));
}

// A field written as raw JSON text (the caller guarantees it is valid JSON).
Field RawJSON(std::string key, std::string json);

namespace detail {
template <class T>
inline constexpr bool kIsChrono = false;
template <class R, class P>
inline constexpr bool kIsChrono<std::chrono::duration<R, P>> = true;
}  // namespace detail

// The field whose kind follows value's type: the typed kinds above for
// strings, booleans, integers, floats, durations, times and byte lists; a
// stringer for values with a text method; otherwise the value's JSON form.
template <class T>
Field Any(std::string key, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::nullptr_t>) {
    return RawJSON(std::move(key), "null");
  } else if constexpr (std::is_same_v<V, bool>) {
    return Bool(std::move(key), value);
  } else if constexpr (std::is_same_v<V, char>) {
    return String(std::move(key), std::string_view(&value, 1));
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return String(std::move(key), std::string_view(value));
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    if constexpr (sizeof(V) == 1) return Int8(std::move(key), value);
    else if constexpr (sizeof(V) == 2) return Int16(std::move(key), value);
    else if constexpr (sizeof(V) == 4) return Int32(std::move(key), value);
    else return Int64(std::move(key), value);
  } else if constexpr (std::is_integral_v<V>) {
    if constexpr (sizeof(V) == 1) return Uint8(std::move(key), value);
    else if constexpr (sizeof(V) == 2) return Uint16(std::move(key), value);
    else if constexpr (sizeof(V) == 4) return Uint32(std::move(key), value);
    else return Uint64(std::move(key), value);
  } else if constexpr (std::is_same_v<V, float>) {
    return Float32(std::move(key), value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return Float64(std::move(key), static_cast<double>(value));
  } else if constexpr (detail::kIsChrono<V>) {
    return Duration(std::move(key), std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (std::is_same_v<V, std::chrono::system_clock::time_point>) {
    return Time(std::move(key), value);
  } else if constexpr (std::is_convertible_v<const V&, std::span<const uint8_t>>) {
    return Binary(std::move(key), std::span<const uint8_t>(value));
  } else if constexpr (HasStringMethod<V>) {
    return Stringer(std::move(key), value);
  } else if constexpr (std::is_constructible_v<nlohmann::json, const V&>) {
    return RawJSON(std::move(key),
                   nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    static_assert(fmt::is_formattable<V>::value, "no log representation for this type");
    return Stringer(std::move(key), std::string_view(fmt::format("{}", value)));
  }
}

}  // namespace qvmh::log
