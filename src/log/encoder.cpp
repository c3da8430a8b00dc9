/*
 * Builds JSON log record text by appending to a string the caller owns. AppendField writes a
 * separating comma and the escaped key, then a value picked by the field's Kind, using the string
 * escaper, fixed-notation floats, base64 and the local timestamp format. Whether a comma is needed
 * is judged only from the last character already in out, so the caller opens the record with '{'
 * and must close every object a namespace field opens. FormatCaller and FormatFloatGeneral produce
 * text on their own, outside any field.
 */
#include "log/encoder.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "timeutil/duration.h"

namespace qvmh::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[0], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t ValidUTF8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // Lead bytes 0xC0 and 0xC1 are left out because they only start overlong two-byte forms; a lone
  // continuation byte or any byte from 0xF5 up falls through to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    return cont(1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 80 80, for example, would spell U+0000 in three bytes.
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    // ED A0 through ED BF would encode U+D800 to U+DFFF.
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    // F4 90 80 80 would be U+110000.
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// JSON has no literal for NaN or infinity, so these become quoted strings. Other values use the
// shortest fixed digits that round-trip: 1.5 gives 1.5 and 1e20 gives 100000000000000000000; the
// 512-byte buffer holds the widest double in fixed form.
void AppendFixedFloat(std::string& out, double v, bool single_precision) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[512];
  auto res = single_precision
                 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

// Standard alphabet with '=' padding, four characters per three bytes. A single leftover byte 0x4D
// gives "TQ==".
void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '\\' && c != '"') {
        out += static_cast<char>(c);
      } else if (c == '\\' || c == '"') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t n = ValidUTF8Length(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

bool AppendField(std::string& out, const Field& f) {
  if (f.kind == Kind::kSkip) {
    return false;
  }
  // Empty out or a last '{' means the first slot of an object, so no comma.
  if (!out.empty() && out.back() != '{') {
    out += ',';
  }
  AppendJSONString(out, f.key);
  out += ':';
  switch (f.kind) {
    // Unreachable here: skip fields returned above, before the key was written.
    case Kind::kSkip:
      break;
    case Kind::kString:
    case Kind::kStringer:
      AppendJSONString(out, f.text);
      break;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      // Every signed width is stored widened in integer.
      fmt::format_to(std::back_inserter(out), "{}", f.integer);
      break;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      fmt::format_to(std::back_inserter(out), "{}", f.unsigned_integer);
      break;
    case Kind::kFloat32:
      AppendFixedFloat(out, f.floating, true);
      break;
    case Kind::kFloat64:
      AppendFixedFloat(out, f.floating, false);
      break;
    case Kind::kBool:
      // Bool was stored as 0 or 1 in integer.
      out += f.integer != 0 ? "true" : "false";
      break;
    case Kind::kDuration:
      // integer holds nanoseconds; FormatDuration gives the text.
      AppendJSONString(out, timeutil::FormatDuration(std::chrono::nanoseconds{f.integer}));
      break;
    case Kind::kTime:
      // integer holds nanoseconds since the epoch, turned back into a system_clock time.
      AppendJSONString(out, FormatTimestamp(std::chrono::system_clock::time_point{
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::nanoseconds{f.integer})}));
      break;
    case Kind::kBinary:
      out += '"';
      // text holds the raw bytes; they are written as a quoted base64 string.
      AppendBase64(out, f.text);
      out += '"';
      break;
    case Kind::kAny:
      // Inserted verbatim: neither escaped nor checked as JSON.
      out += f.text;
      break;
    case Kind::kNamespace:
      // The object is left open, so the next field follows '{' and gets no comma; the caller must
      // append the closing '}'.
      out += '{';
      return true;
  }
  return false;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor keeps the milliseconds non-negative before the epoch: -0.5 s gives secs -1 and millis
  // 500.
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(millis));
  std::string out(buf, static_cast<size_t>(n));
  // tm_gmtoff is seconds east of UTC: 3600 gives "+0100" and -16200 gives "-0430".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}{:02}", sign, off / 3600, off % 3600 / 60);
  }
  return out;
}

// "/src/log/encoder.cpp" becomes "log/encoder.cpp". A path with one slash ("log/encoder.cpp") or
// only a leading one ("/encoder.cpp") is kept whole.
std::string FormatCaller(const std::source_location& where) {
  std::string_view path = where.file_name();
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) {
      path.remove_prefix(prev + 1);
    }
  }
  return fmt::format("{}:{}", path, where.line());
}

std::string FormatFloatGeneral(double v, bool single_precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char buf[64];
  auto res = single_precision
                 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Exponent form below 1e-4 or from 1e6, with at least two exponent digits: 1e6 gives "1e+06" and
  // 1e-5 gives "1e-05", while 123456 (exponent 5) and 0.0001 (exponent -4) are printed fixed.
  if (exp < -4 || exp >= 6) {
    std::string mant(sci.substr(0, e));
    return fmt::format("{}e{}{:02}", mant, exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  auto fixed = single_precision
                   ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace qvmh::log
