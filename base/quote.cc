// Go's %q quoting, with the UTF-8 reading it needs.
#include "base/quote.h"

#include <cstdint>

#include "base/error.h"

namespace ferrylink {
namespace {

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

}  // namespace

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

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = decodeRune(s.substr(i), &rune);
    if (n == 0) {
      if (c <= 0x9f) return true;
      ++i;
    } else {
      if (rune <= 0x9f) return true;
      i += n;
    }
  }
  return false;
}

std::string quoteControls(std::string_view s) {
  return hasControl(s) ? quote(s) : std::string(s);
}

}  // namespace ferrylink
