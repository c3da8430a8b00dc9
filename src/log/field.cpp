/*
 * Builds Field values for the log encoder. Each builder sets the key and Kind through Of and
 * stores the value in the one slot AppendField reads for that Kind: integer for signed widths,
 * bools, durations and times, unsigned_integer for unsigned widths, floating for both float kinds,
 * and text for strings, stringers, raw bytes and raw JSON. The NamedError overloads give an
 * "error" string field, or Skip when there is no error, so call sites can pass an optional error
 * without checking it first.
 */
#include "log/field.h"

namespace qvmh::log {
namespace {

// The shared base: key and kind only, no value slot set.
Field Of(std::string key, Kind kind) {
  Field f;
  f.key = std::move(key);
  f.kind = kind;
  return f;
}

Field Signed(std::string key, Kind kind, int64_t v) {
  Field f = Of(std::move(key), kind);
  f.integer = v;
  return f;
}

Field Unsigned(std::string key, Kind kind, uint64_t v) {
  Field f = Of(std::move(key), kind);
  f.unsigned_integer = v;
  return f;
}

Field Floating(std::string key, Kind kind, double v) {
  Field f = Of(std::move(key), kind);
  f.floating = v;
  return f;
}

Field Text(std::string key, Kind kind, std::string v) {
  Field f = Of(std::move(key), kind);
  f.text = std::move(v);
  return f;
}

}  // namespace

Field String(std::string key, std::string_view value) {
  return Text(std::move(key), Kind::kString, std::string(value));
}
// Int and Int64 produce the same kind, as do Uint and Uint64 below.
Field Int(std::string key, int64_t value) { return Signed(std::move(key), Kind::kInt64, value); }
Field Int8(std::string key, int8_t value) { return Signed(std::move(key), Kind::kInt8, value); }
Field Int16(std::string key, int16_t value) { return Signed(std::move(key), Kind::kInt16, value); }
Field Int32(std::string key, int32_t value) { return Signed(std::move(key), Kind::kInt32, value); }
Field Int64(std::string key, int64_t value) { return Signed(std::move(key), Kind::kInt64, value); }
Field Uint(std::string key, uint64_t value) { return Unsigned(std::move(key), Kind::kUint64, value); }
Field Uint8(std::string key, uint8_t value) { return Unsigned(std::move(key), Kind::kUint8, value); }
Field Uint16(std::string key, uint16_t value) { return Unsigned(std::move(key), Kind::kUint16, value); }
Field Uint32(std::string key, uint32_t value) { return Unsigned(std::move(key), Kind::kUint32, value); }
Field Uint64(std::string key, uint64_t value) { return Unsigned(std::move(key), Kind::kUint64, value); }
// Stored as a double but narrowed back to float when encoded, so 0.1f prints as 0.1 and not as the
// double's longer digits.
Field Float32(std::string key, float value) { return Floating(std::move(key), Kind::kFloat32, value); }
Field Float64(std::string key, double value) { return Floating(std::move(key), Kind::kFloat64, value); }
// Stored as 0 or 1; the encoder writes true for any nonzero value.
Field Bool(std::string key, bool value) { return Signed(std::move(key), Kind::kBool, value ? 1 : 0); }

Field Duration(std::string key, std::chrono::nanoseconds value) {
  return Signed(std::move(key), Kind::kDuration, value.count());
}

// Nanoseconds since the epoch in 64 bits cover roughly the years 1678 to 2262.
Field Time(std::string key, std::chrono::system_clock::time_point value) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch());
  return Signed(std::move(key), Kind::kTime, ns.count());
}

// The bytes are copied as they are; base64 is applied only when encoding.
Field Binary(std::string key, std::span<const uint8_t> value) {
  return Text(std::move(key), Kind::kBinary, std::string(value.begin(), value.end()));
}

Field Namespace(std::string key) { return Of(std::move(key), Kind::kNamespace); }
Field Skip() { return Field{}; }

// Every overload uses the key "error"; a null pointer or an empty optional gives Skip, so nothing
// is written.
Field NamedError(const errors::Error& err) { return String("error", err.Text()); }
Field NamedError(const errors::Error* err) { return err == nullptr ? Skip() : NamedError(*err); }
Field NamedError(const std::optional<errors::Error>& err) {
  return err ? NamedError(*err) : Skip();
}

// Encoded exactly like String; only the kind differs.
Field Stringer(std::string key, std::string_view text) {
  return Text(std::move(key), Kind::kStringer, std::string(text));
}

// json is written into the record unescaped, so it must already be valid JSON.
Field RawJSON(std::string key, std::string json) {
  return Text(std::move(key), Kind::kAny, std::move(json));
}

}  // namespace qvmh::log
