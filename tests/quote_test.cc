// Go's %q quoting of option values in messages.
#include "base/quote.h"

#include <gtest/gtest.h>

namespace ferrylink {
namespace {

TEST(Quote, GoEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "yes", R"("yes")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"control characters", "\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
      {"other control bytes", std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"NUL", std::string("\0", 1), R"("\x00")"},
      {"valid UTF-8 kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"non-printing Latin-1", "\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"cut sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace ferrylink
