// Splitting mosh-server's output into bounded lines.
#include "lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferrylink {
namespace {

// Feeds `chunks` in order, then ends the stream; describes every line
// produced, and "|over" when the bound ended the reading.
std::string split(std::vector<std::string> chunks, size_t max = kMaxLineLength) {
  LineSplitter s(max);
  std::string got;
  auto on_line = [&](std::string_view l) { got += "[" + std::string(l) + "]"; };
  // more turns false at the first Feed that reports the bound was passed, and the && stops any
  // later chunk from being fed.
  bool more = true;
  for (const std::string& c : chunks) more = more && s.Feed(c, on_line);
  // After an overflow Finish is not called, so no partial line is flushed; "|over" records that
  // the bound ended the reading.
  if (!more) return got + "|over";
  // Finish hands over a last line that has no newline, e.g. "a\nb" yields [a] while feeding and
  // [b] here.
  s.Finish(on_line);
  return got;
}

TEST(LineSplitter, Lines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    size_t max;
    std::string want;
  } cases[] = {
      {"empty stream", {}, 10, ""},
      {"last line without newline counts", {"a\nb"}, 10, "[a][b]"},
      {"one carriage return removed", {"a\r\r\nb\r\n"}, 10, "[a\r][b]"},
      {"carriage return at the very end", {"a\r"}, 10, "[a]"},
      {"empty lines", {"\n\n"}, 10, "[][]"},
      {"a line split across chunks", {"ab", "c", "d\nef"}, 10, "[abcd][ef]"},
      {"exactly the bound", {"0123456789\n"}, 10, "[0123456789]"},
      {"the bound counts the carriage return", {"012345678\r\n"}, 10, "[012345678]"},
      {"over the bound ends the reading", {"a\n01234567890\nb\n"}, 10, "[a]|over"},
      {"over the bound across chunks", {"012345", "67890", "\nb\n"}, 10, "|over"},
      {"unterminated at the bound still counts", {"0123456789"}, 10, "[0123456789]"},
  };
  // With a bound of 10, "0123456789\n" passes, and "012345678\r\n" shows the carriage return
  // counts toward the 10 before it is removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.chunks, c.max), c.want);
  }
}

TEST(LineSplitter, DefaultBoundIs65535) {
  std::string ok(65535, 'x');
  // 65535 x's and a newline make one line; "[" plus 65535 plus "]" is 65537 characters.
  EXPECT_EQ(split({ok + "\n"}).size(), 65537u);
  // One more character makes 65536, which passes the bound, so no line is produced and only
  // "|over" comes back.
  EXPECT_EQ(split({ok + "x\nafter\n"}), "|over");
}

}  // namespace
}  // namespace ferrylink
