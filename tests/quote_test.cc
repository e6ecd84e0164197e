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

// Text is returned unchanged, with no quotes added, unless it holds a control character. Invalid
// UTF-8 alone does not count: "\xed\xa0\xbf" is kept. A raw byte from 0x80 to 0x9f counts, as in
// "\xed\xa0\x80", and so does an encoded code point from U+0080 to U+009F.
TEST(QuoteControls, QuotesOnlyTextWithAControlCharacter) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "no free port", "no free port"},
      {"empty", "", ""},
      {"quotes and backslashes", "a \"b\" \\", "a \"b\" \\"},
      {"valid UTF-8", "caf\xc3\xa9 \xe2\x80\x9b \xc2\xa0",
       "caf\xc3\xa9 \xe2\x80\x9b \xc2\xa0"},
      {"bytes that are not UTF-8", "\xff \xc3 \xc0\xaf \xed\xa0\xbf",
       "\xff \xc3 \xc0\xaf \xed\xa0\xbf"},
      {"a C1 byte in a surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"newline", "a\nb", R"("a\nb")"},
      {"escape", "\x1b[2J", R"("\x1b[2J")"},
      {"NUL", std::string("a\0", 2), R"("a\x00")"},
      {"DEL", "a\x7f", R"("a\x7f")"},
      {"C1 byte", "a\x9bK", R"("a\x9bK")"},
      {"lowest C1 byte", "\x80", R"("\x80")"},
      {"C1 code point", "a\xc2\x9bK \xff", R"("a\u009bK \xff")"},
      {"lowest C1 code point", "\xc2\x80", R"("\u0080")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteControls(c.in), c.want);
    // hasControl must agree with quoteControls on every case: it is true exactly when quoting
    // changed the text.
    EXPECT_EQ(hasControl(c.in), c.want != c.in);
  }
}

}  // namespace
}  // namespace ferrylink
