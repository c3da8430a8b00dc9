/*
 * Parses and prints durations written as text with unit suffixes. ParseDuration walks the text as
 * a run of number-plus-unit terms, each read by LeadingInt and LeadingFraction and scaled by its
 * kUnits entry. The terms are summed as an unsigned magnitude checked against kLimit, and the sign
 * is applied last. FormatDuration builds its text right to left with PrependFrac and PrependInt,
 * and Quote renders text for the error messages.
 */
#include "timeutil/duration.h"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace qvmh::timeutil {
namespace {

// Every sum and product is kept as an unsigned magnitude no larger than this, so -2^63 parses
// while positive results are cut at 2^63-1 at the end.
constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

errors::Error Invalid(std::string_view orig) {
  return errors::Error::New("time: invalid duration " + Quote(orig));
}

// Consumes [0-9]*; nullopt on overflow.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // This check runs before multiplying so x*10 cannot wrap past 64 bits; the second check
    // catches the added digit.
    if (x > kLimit / 10) {
      return std::nullopt;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) {
      return std::nullopt;
    }
  }
  s.remove_prefix(i);
  return x;
}

// Consumes [0-9]* after a dot; digits beyond 63-bit precision are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) {
      continue;
    }
    // Extra digits are still consumed but no longer change x or scale, so x/scale stays the value
    // of the digits kept.
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction v/10^prec without trailing zeros (and without the dot
// when it is zero) in front of the text built so far; returns v/10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) {
      out.insert(out.begin(), digit);
    }
    v /= 10;
  }
  if (print) {
    out.insert(out.begin(), '.');
  }
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, fmt::format("{}", v)); }

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a lone zero may go without a unit; "5" alone reaches the missing-unit error.
  if (s == "0") {
    return std::chrono::nanoseconds{0};
  }
  if (s.empty()) {
    return errors::Fail(Invalid(orig));
  }
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) {
      return errors::Fail(Invalid(orig));
    }
    size_t before = s.size();
    auto whole = LeadingInt(s);
    if (!whole) {
      return errors::Fail(Invalid(orig));
    }
    uint64_t v = *whole;
    bool pre = before != s.size();
    bool post = false;
    uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, frac, scale);
      post = at != s.size();
    }
    // A term of just "." has digits on neither side and is refused, while ".5s" and "5.s" pass.
    if (!pre && !post) {
      return errors::Fail(Invalid(orig));
    }
    size_t i = 0;
    // The unit is the whole run up to the next digit or dot, so "ms" is looked up as one name and
    // never as "m".
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) {
      ++i;
    }
    if (i == 0) {
      return errors::Fail(errors::Error::New("time: missing unit in duration " + Quote(orig)));
    }
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == name) {
        unit = &u;
      }
    }
    if (unit == nullptr) {
      return errors::Fail(
          errors::Error::New("time: unknown unit " + Quote(name) + " in duration " + Quote(orig)));
    }
    if (v > kLimit / unit->nanos) {
      return errors::Fail(Invalid(orig));
    }
    v *= unit->nanos;
    if (frac > 0) {
      // The fraction is scaled through double: for 1.5h, 5 * (3600000000000 / 10) adds
      // 1800000000000 to 3600000000000.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->nanos) / scale));
      if (v > kLimit) {
        return errors::Fail(Invalid(orig));
      }
    }
    total += v;
    if (total > kLimit) {
      return errors::Fail(Invalid(orig));
    }
  }
  if (neg) {
    // -(2^63) is representable; computed without overflowing int64.
    return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  }
  if (total > kLimit - 1) {
    return errors::Fail(Invalid(orig));
  }
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative count from overflowing.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    // Under a second: the largest sub-second unit, like 1.2ms.
    if (u == 0) {
      return "0s";
    }
    int prec = 0;
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // For 90s, the nine fraction digits are all zero and print nothing, 30 is written before "s",
    // then 1 before "m", giving "1m30s".
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        PrependInt(out, u);
      }
    }
  }
  if (neg) {
    out.insert(out.begin(), '-');
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Bytes from 0x80 up are copied unchanged; only ASCII controls and DEL become hex escapes.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qvmh::timeutil
