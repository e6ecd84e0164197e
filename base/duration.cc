// Go's duration syntax, read and written.
#include "base/duration.h"

#include <cstdint>

namespace ferrylink {
namespace {

using std::chrono::nanoseconds;

constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes [0-9]* from `s`; false when it does not fit below 2^63.
bool leadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (*x > kDurationLimit / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (*x > kDurationLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the [0-9]* after a decimal point; digits past what fits in 63
// bits only lose precision.
void leadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (*x > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // "us", the micro sign U+00B5 and the Greek mu U+03BC.
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return 60ull * 1000 * 1000 * 1000;
  if (unit == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

// Consumes one "[0-9]*(.[0-9]*)?unit" from `s` and stores its nanoseconds.
bool durationTerm(std::string_view& s, uint64_t* nanos) {
  if (s[0] != '.' && !isDigit(s[0])) return false;
  size_t before = s.size();
  uint64_t whole = 0;
  if (!leadingInt(s, &whole)) return false;
  bool pre = s.size() != before;
  uint64_t frac = 0;
  double scale = 1;
  bool post = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    before = s.size();
    leadingFraction(s, &frac, &scale);
    post = s.size() != before;
  }
  if (!pre && !post) return false;  // no digits, as in ".s"
  size_t i = 0;
  while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
  uint64_t unit = unitNanos(s.substr(0, i));  // 0: missing or unknown
  s.remove_prefix(i);
  if (unit == 0 || whole > kDurationLimit / unit) return false;
  *nanos = whole * unit;
  if (frac > 0) {
    // Computed in double as Go does, which is exact to the nanosecond even
    // for fractions of hours.
    *nanos += static_cast<uint64_t>(static_cast<double>(frac) *
                                    (static_cast<double>(unit) / scale));
    if (*nanos > kDurationLimit) return false;
  }
  return true;
}

// "." and the `prec` digits of `frac` without trailing zeros; empty for 0.
std::string formatFraction(uint64_t frac, int prec) {
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits.empty() ? "" : "." + digits;
}

}  // namespace

// Go's time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+, or "0".
std::optional<nanoseconds> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t nanos = 0;
    if (!durationTerm(s, &nanos)) return std::nullopt;
    total += nanos;
    if (total > kDurationLimit) return std::nullopt;
  }
  if (neg) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total == kDurationLimit) return std::nullopt;
  return nanoseconds(static_cast<int64_t>(total));
}

bool lacksUnit(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == "0") return false;
  bool digits = false, point = false;
  for (char c : s) {
    if (c == '.' && !point) {
      point = true;
    } else if (isDigit(c)) {
      digits = true;
    } else {
      return false;
    }
  }
  return digits;
}

// Go's Duration.String: "1m0s", "1.5s", "300ms", "1h30m0s", "0s".
std::string formatDuration(nanoseconds d) {
  auto u = static_cast<uint64_t>(d.count());
  if (d.count() < 0) u = 0 - u;
  std::string out;
  if (u == 0) {
    out = "0s";
  } else if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000 * 1000) {
    out = std::to_string(u / 1000) + formatFraction(u % 1000, 3) + "\xc2\xb5s";
  } else if (u < 1000 * 1000 * 1000) {
    out = std::to_string(u / 1000000) + formatFraction(u % 1000000, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000;
    out = std::to_string(secs % 60) + formatFraction(u % 1000000000, 9) + "s";
    if (uint64_t mins = secs / 60; mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (uint64_t hours = mins / 60; hours > 0) {
        out = std::to_string(hours) + "h" + out;
      }
    }
  }
  return d.count() < 0 ? "-" + out : out;
}

}  // namespace ferrylink
