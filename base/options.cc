// Command-line options: Go's flag syntax and texts, including Go's way of
// quoting values and of writing and reading durations.
#include "base/options.h"

#include <optional>
#include <utility>

namespace ferrylink {

namespace {

using std::chrono::nanoseconds;

// Length of the valid UTF-8 sequence that starts `s`, storing its code point
// in `rune`; 0 for a byte that starts no valid sequence (overlong forms and
// surrogates included).
size_t decodeRune(std::string_view s, uint32_t* rune) {
  auto at = [s](size_t i) -> unsigned {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  unsigned c = at(0);
  unsigned lo = 0x80, hi = 0xbf;  // the range of the second byte
  size_t n;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  uint32_t r = c & (0x7fu >> n);
  for (size_t i = 1; i < n; ++i) {
    unsigned b = at(i);
    if (b < lo || b > hi) return 0;
    lo = 0x80, hi = 0xbf;
    r = (r << 6) | (b & 0x3f);
  }
  *rune = r;
  return n;
}

void appendAscii(std::string& out, char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
  }
  if (c < ' ' || c == 0x7f) {
    out += strprintf("\\x%02x", static_cast<unsigned>(c));
  } else {
    out += c;
  }
}

// `s` in double quotes as Go's %q writes it, so a message shows exactly what
// was typed. Go also escapes rarer non-printing code points (format and
// private-use characters); this escapes only the Latin-1 ones.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      appendAscii(out, s[i++]);
      continue;
    }
    uint32_t rune = 0;
    size_t n = decodeRune(s.substr(i), &rune);
    if (n == 0) {
      out += strprintf("\\x%02x", static_cast<unsigned char>(s[i++]));
    } else if (rune <= 0xa0 || rune == 0xad) {
      out += strprintf("\\u%04x", rune);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

Result<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Error("parse error");
  uint64_t n = 0;
  // Like Go, report the overflow at the digit that causes it, even when a
  // bad character follows.
  for (char c : s) {
    if (c < '0' || c > '9') return Error("parse error");
    auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return Error("value out of range");
    n = n * 10 + d;
  }
  uint64_t limit = (uint64_t{1} << 63) - (neg ? 0 : 1);
  if (n > limit) return Error("value out of range");
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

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

// "." and the `prec` digits of `frac` without trailing zeros; empty for 0.
std::string formatFraction(uint64_t frac, int prec) {
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits.empty() ? "" : "." + digits;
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

// Stores the text of an option given with a value.
struct Assign {
  std::string_view text;

  Result<void> operator()(std::string& v) const {
    v = std::string(text);
    return {};
  }
  Result<void> operator()(bool& v) const {
    std::optional<bool> b = parseBool(text);
    if (!b) return Error("parse error");
    v = *b;
    return {};
  }
  Result<void> operator()(int64_t& v) const {
    Result<int64_t> n = parseInt(text);
    if (!n) return n.error();
    v = *n;
    return {};
  }
  Result<void> operator()(nanoseconds& v) const {
    std::optional<nanoseconds> d = parseDuration(text);
    if (!d) return Error("parse error");
    v = *d;
    return {};
  }
  Result<void> operator()(FlagSet::Setter& set) const { return set(text); }
};

ParseResult refusal(const std::string& line, std::string usage) {
  return ParseResult{false, line + "\n" + std::move(usage), 2, {}};
}

std::string indentHelp(std::string_view help) {
  std::string out;
  for (char c : help)
    out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
  return out;
}

// Takes a back-quoted word out of `help`, dropping the quotes, and returns
// it as the argument's name.
std::optional<std::string> unquoteName(std::string& help) {
  size_t open = help.find('`');
  if (open == help.npos) return std::nullopt;
  size_t close = help.find('`', open + 1);
  if (close == help.npos) return std::nullopt;
  std::string word = help.substr(open + 1, close - open - 1);
  help.erase(close, 1);
  help.erase(open, 1);
  return word;
}

}  // namespace

FlagSet::Flag& FlagSet::Add(std::string name, Flag flag) {
  return flags_.insert_or_assign(std::move(name), std::move(flag))
      .first->second;
}

std::string* FlagSet::String(std::string name, std::string def,
                             std::string usage) {
  Flag flag{std::move(usage), def, "", std::move(def)};
  return &std::get<std::string>(Add(std::move(name), std::move(flag)).value);
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag flag{std::move(usage), def ? "true" : "false", "", def};
  return &std::get<bool>(Add(std::move(name), std::move(flag)).value);
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  Flag flag{std::move(usage), std::to_string(def), "", def};
  return &std::get<int64_t>(Add(std::move(name), std::move(flag)).value);
}

nanoseconds* FlagSet::Duration(std::string name, nanoseconds def,
                               std::string usage) {
  Flag flag{std::move(usage), formatDuration(def), "", def};
  return &std::get<nanoseconds>(Add(std::move(name), std::move(flag)).value);
}

void FlagSet::Value(std::string name, std::string type_word,
                    std::string default_text, std::string usage, Setter set) {
  Add(std::move(name), Flag{std::move(usage), std::move(default_text),
                            std::move(type_word), std::move(set)});
}

ParseResult FlagSet::Parse(std::string_view program,
                           const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    if (arg == "--") break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return refusal("bad flag syntax: " + arg, Usage(program));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != name.npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return {false, Usage(program), 0, {}};
      return refusal("flag provided but not defined: -" + std::string(name),
                     Usage(program));
    }
    Flag& flag = it->second;
    bool is_bool = std::holds_alternative<bool>(flag.value);
    // A bool never takes the next argument; every other kind must.
    if (!value && is_bool) value = "true";
    if (!value && i == args.size()) {
      return refusal("flag needs an argument: -" + std::string(name),
                     Usage(program));
    }
    if (!value) value = args[i++];
    if (Result<void> r = std::visit(Assign{*value}, flag.value); !r) {
      std::string reason = quote(*value) +
                           (is_bool ? " for -" : " for flag -") +
                           std::string(name) + ": " + r.error().text();
      return refusal(
          (is_bool ? "invalid boolean value " : "invalid value ") + reason,
          Usage(program));
    }
  }
  return {true, "", 0, std::vector<std::string>(args.begin() + i, args.end())};
}

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = program.empty()
                        ? std::string("Usage:\n")
                        : "Usage of " + std::string(program) + ":\n";
  // By the index of the kind in Flag::value; a Value option has its own.
  static const char* const kWords[] = {"string", "", "int", "duration"};
  static const char* const kZeros[] = {"", "false", "0", "0s", ""};
  for (const auto& [name, flag] : flags_) {
    size_t kind = flag.value.index();
    std::string help = flag.usage;
    std::string word =
        unquoteName(help).value_or(kind < 4 ? kWords[kind] : flag.type_word);
    std::string line = "  -" + name;
    if (!word.empty()) line += " " + word;
    // A one-letter bool keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += indentHelp(help);
    if (flag.def_value != kZeros[kind]) {
      bool quoted = std::holds_alternative<std::string>(flag.value);
      line += " (default " + (quoted ? quote(flag.def_value) : flag.def_value) +
              ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ferrylink
