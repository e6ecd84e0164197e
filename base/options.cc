// Command-line options: Go's flag syntax and texts.
#include "base/options.h"

#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/quote.h"

namespace ferrylink {

namespace {

using std::chrono::nanoseconds;

// Only these twelve exact spellings are accepted; " true" or "yes" gives nullopt.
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
  // A sign with no digits after it is a parse error.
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
  // A negative value may reach 2^63. Example: "-9223372036854775808" is accepted, while
  // "9223372036854775808" is out of range.
  uint64_t limit = (uint64_t{1} << 63) - (neg ? 0 : 1);
  if (n > limit) return Error("value out of range");
  // Negating in unsigned arithmetic avoids signed overflow at -2^63.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Stores the text of an option given with a value.
struct Assign {
  // The option's text, and whether a duration without a unit gets the kMissingUnit error.
  std::string_view text;
  bool explain_units;

  Result<void> operator()(std::string& v) const {
    v = std::string(text);
    return {};
  }
  // Reached only with an explicit value such as -v=false, because Parse supplies "true" for a bare
  // bool.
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
    if (!d && explain_units && lacksUnit(text))
      return Error(FlagSet::kMissingUnit);
    if (!d) return Error("parse error");
    v = *d;
    return {};
  }
  // A Value option's own setter reads the text and returns its own error.
  Result<void> operator()(FlagSet::Setter& set) const { return set(text); }
};

// A finished result with code 2, whose text is the error line followed by the usage; the line is
// also kept alone.
ParseResult refusal(const std::string& line, std::string usage) {
  return ParseResult{true, line + "\n" + std::move(usage), 2, line, {}};
}

// Continuation lines of help get the same four spaces and tab as the first line, so they align in
// Usage.
std::string indentHelp(std::string_view help) {
  std::string out;
  for (char c : help)
    out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
  return out;
}

// Takes a back-quoted word out of `help`, dropping the quotes, and returns
// it as the argument's name.
std::optional<std::string> unquoteName(std::string& help) {
  // Only the first back-quoted pair is used. Example: "a `file` to read" becomes "a file to read"
  // and returns "file".
  size_t open = help.find('`');
  if (open == help.npos) return std::nullopt;
  size_t close = help.find('`', open + 1);
  if (close == help.npos) return std::nullopt;
  std::string word = help.substr(open + 1, close - open - 1);
  // The closing quote is erased first so that `open` still indexes the opening one.
  help.erase(close, 1);
  help.erase(open, 1);
  return word;
}

}  // namespace

// A second registration of a name replaces the first.
FlagSet::Flag& FlagSet::Add(std::string name, Flag flag) {
  return flags_.insert_or_assign(std::move(name), std::move(flag))
      .first->second;
}

std::string* FlagSet::String(std::string name, std::string def,
                             std::string usage) {
  // Fields in order: usage, default text, type word (empty for built-in kinds), value.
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
  // Scanning stops at the first argument that is not a flag, at "-" alone, or just after "--",
  // which is consumed.
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    if (arg == "--") break;
    // "-name" and "--name" are read the same way; "---x" and "-=x" fail as bad syntax.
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
      // -h and -help print the usage with code 0 unless an option of that name is defined.
      if (name == "h" || name == "help")
        return {true, Usage(program), 0, "", {}};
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
    if (Result<void> r = std::visit(Assign{*value, explain_units_}, flag.value);
        !r) {
      // Example: invalid value "abc" for flag -port: parse error.
      std::string reason = quote(*value) +
                           (is_bool ? " for -" : " for flag -") +
                           std::string(name) + ": " + r.error().text();
      return refusal(
          (is_bool ? "invalid boolean value " : "invalid value ") + reason,
          Usage(program));
    }
  }
  // The arguments from where scanning stopped are returned as the positional ones.
  return {false, "", 0, "",
          std::vector<std::string>(args.begin() + i, args.end())};
}

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = program.empty()
                        ? std::string("Usage:\n")
                        : "Usage of " + std::string(program) + ":\n";
  // By the index of the kind in Flag::value; a Value option has its own.
  static const char* const kWords[] = {"string", "", "int", "duration"};
  // A default whose text equals its kind's zero is not shown; for a Value option that zero is
  // empty text.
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
