// Command-line options with the syntax, messages and usage text of Go's flag
// package. Parsing is pure: it sets values or says what to print and the exit
// status, so callers do the printing and tests need no process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ferrylink {

struct ParseResult {
  // True when the caller must write `message` to stderr and exit with
  // `status`: a refusal, or -h and -help.
  bool exit_now = false;
  // A refusal: its line, "\n", then the usage text. For -h or -help: the
  // usage text alone.
  std::string message;
  int status = 0;  // 2 for a refusal, 0 for -h or -help
  // A refusal's line alone, for a caller that follows it with a text of its
  // own instead of the usage; empty otherwise.
  std::string reason;
  // The arguments after the options: from the first word that is not an
  // option (or "-") on; a "--" that ends the options is dropped.
  std::vector<std::string> rest;
};

// A table of options. Each name is registered once, without a leading "-"
// or any "="; the pointers returned stay valid as long as the FlagSet.
class FlagSet {
 public:
  // Parses the text of a "value" option; its error text becomes the reason
  // in "invalid value %q for flag -%s: %v".
  using Setter = std::function<Result<void>(std::string_view)>;

  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // In `usage`, a word in back quotes (`path`) is shown as the option's
  // argument name instead of its kind, and the quotes are dropped.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  // Decimal, optional sign; refused as "parse error" or "value out of range".
  int64_t* Int(std::string name, int64_t def, std::string usage);
  // Go's duration syntax ("1m30s", "1.5h", "300ms", "0"); a bad one is
  // refused as "parse error", or as kMissingUnit after ExplainMissingUnits.
  std::chrono::nanoseconds* Duration(std::string name,
                                     std::chrono::nanoseconds def,
                                     std::string usage);
  // An option whose text `set` parses into storage the caller owns.
  // `type_word` names the argument in the usage text; `default_text` is
  // shown as the default unless it is empty.
  void Value(std::string name, std::string type_word, std::string default_text,
             std::string usage, Setter set);

  // A number without a unit ("60") given to a Duration option is refused
  // with kMissingUnit rather than Go's "parse error".
  void ExplainMissingUnits() { explain_units_ = true; }
  static constexpr char kMissingUnit[] =
      "a duration needs a unit, as in 60s or 5m";

  // Parses `args` (the process arguments after the program name). Refusals:
  //   bad flag syntax: %s
  //   flag provided but not defined: -%s
  //   invalid boolean value %q for -%s: parse error
  //   flag needs an argument: -%s
  //   invalid value %q for flag -%s: %v
  // An option given more than once keeps its last value.
  ParseResult Parse(std::string_view program,
                    const std::vector<std::string>& args);

  // "Usage of <program>:\n" and two lines per option, sorted by name.
  std::string Usage(std::string_view program) const;

 private:
  struct Flag {
    std::string usage;
    std::string def_value;  // the default as text, as Usage compares it
    std::string type_word;  // for Value options only
    std::variant<std::string, bool, int64_t, std::chrono::nanoseconds, Setter>
        value;
  };

  Flag& Add(std::string name, Flag flag);

  std::map<std::string, Flag, std::less<>> flags_;
  bool explain_units_ = false;
};

}  // namespace ferrylink
