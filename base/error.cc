// Formatting helpers for error texts.
#include "base/error.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cctype>

namespace ferrylink {

std::string strprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    vsnprintf(out.data(), out.size() + 1, format, args);
  }
  va_end(args);
  return out;
}

std::string errnoText(int err) {
  char buf[256];
  // glibc's GNU strerror_r returns the text, which may not be in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace ferrylink
