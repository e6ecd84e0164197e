// The report of the steps: lines for a person, one JSON object for a prober.
#include <cstdint>

#include "base/quote.h"
#include "check/check.h"

namespace ferrylink::check {
namespace {

const char* statusWord(Status s) {
  switch (s) {
    case Status::kPass:
      return "ok";
    case Status::kFail:
      return "FAIL";
    case Status::kSkip:
      return "skipped";
  }
  return "";
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  size_t n = c < 0x80                ? 1
             : c >= 0xc2 && c < 0xe0 ? 2
             : c >= 0xe0 && c < 0xf0 ? 3
             : c >= 0xf0 && c < 0xf5 ? 4
                                     : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if (n == 3 && ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) >= 0xa0)))
    return 0;
  if (n == 4 && ((c == 0xf0 && b(1) < 0x90) || (c == 0xf4 && b(1) >= 0x90)))
    return 0;
  return n;
}

// `s` as a JSON string; bytes that are not UTF-8 become U+FFFD, and
// controls (C1 included) escapes.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const char c = s[0];
    size_t n = utf8Length(s);
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else if (c == '"' || c == '\\') {
      out += {'\\', c};
    } else if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) {
      out += strprintf("\\u%04x", static_cast<unsigned>(c));
    } else if (n == 2 && static_cast<uint8_t>(c) == 0xc2 &&
               static_cast<uint8_t>(s[1]) < 0xa0) {
      // U+0080-U+009F: valid JSON as it is, but C1 controls to a terminal
      // that shows the report.
      out += strprintf("\\u%04x",
                       static_cast<unsigned>(static_cast<uint8_t>(s[1])));
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

std::string jsonValue(const Field& f) {
  if (const auto* text = std::get_if<std::string>(&f.value))
    return jsonString(*text);
  if (const auto* n = std::get_if<int64_t>(&f.value)) return std::to_string(*n);
  return strprintf("%.3f", std::get<double>(f.value));
}

}  // namespace

std::string textReport(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) {
    out += s.name + ": " + statusWord(s.status) + ": " + quoteControls(s.found);
    if (!s.fix.empty()) out += " -- " + quoteControls(s.fix);
    out += "\n";
  }
  return out;
}

std::string jsonReport(const std::string& server,
                       const std::vector<Step>& steps) {
  std::string out =
      "{\"ok\":" + std::string(allPassed(steps) ? "true" : "false") +
      ",\"server\":" + jsonString(server) + ",\"steps\":[";
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (i > 0) out += ",";
    out +=
        "{\"step\":" + jsonString(s.name) + ",\"status\":" +
        jsonString(s.status == Status::kFail ? "fail" : statusWord(s.status)) +
        ",\"found\":" + jsonString(s.found);
    if (!s.fix.empty()) out += ",\"fix\":" + jsonString(s.fix);
    for (const Field& f : s.fields)
      out += "," + jsonString(f.key) + ":" + jsonValue(f);
    out += "}";
  }
  return out + "]}\n";
}

}  // namespace ferrylink::check
