// Fuzzes the reading of mosh-server's output: the bounded line splitter fed
// in chunks of fuzzed sizes, against a plain model of its rule, and the
// connect-line matcher, against the rule as a regular expression.
//
// Input: byte 0 gives the count k (0-7) of chunk-size bytes that follow,
// byte 1 the small splitter's bound (0-63); the rest is the stream.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "helper.h"
#include "lines.h"
#include "re2/re2.h"

namespace {

using namespace ferrylink;

// The connect line's rule as a regular expression, read by RE2: an
// independent reading of the rule that matchConnectLine follows by hand.
bool modelConnectLine(std::string_view line, std::string* key) {
  static const RE2 re(R"(^MOSH CONNECT (\d+?) ([A-Za-z0-9/+]{22})\s*$)");
  fuzzCheck(re.ok(), "the connect-line pattern does not compile");
  std::string port;
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re,
                           &port, key);
}

void checkConnectLine(std::string_view line) {
  std::string got_key, want_key;
  const bool got = matchConnectLine(line, &got_key);
  fuzzCheck(got == modelConnectLine(line, &want_key),
            "matchConnectLine disagrees with the rule");
  fuzzCheck(!got || got_key == want_key, "matchConnectLine took another key");
}

struct Split {
  std::vector<std::string> lines;
  bool over = false;
};

// The splitter's rule on the whole stream at once: the pieces between
// newlines, each losing one "\r" at its end; a last piece without "\n" only
// if it is not empty; and nothing from the first piece longer than `max`
// (counted before its "\n", "\r" included) on.
Split modelSplit(std::string_view stream, size_t max) {
  Split want;
  while (!stream.empty()) {
    const size_t nl = stream.find('\n');
    std::string_view piece = stream.substr(0, nl);
    if (piece.size() > max) {
      want.over = true;
      break;
    }
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    want.lines.emplace_back(piece);
    if (nl == stream.npos) break;
    stream.remove_prefix(nl + 1);
  }
  return want;
}

Split feedInChunks(std::string_view stream, size_t max,
                   std::string_view sizes) {
  LineSplitter splitter(max);
  Split got;
  auto keep = [&got](std::string_view line) {
    fuzzCheck(!got.over, "a line came after the stream was over");
    got.lines.emplace_back(line);
  };
  for (size_t i = 0; !stream.empty(); ++i) {
    // A size byte b feeds b+1 bytes; with no size bytes, all at once.
    size_t n = sizes.empty()
                   ? stream.size()
                   : static_cast<uint8_t>(sizes[i % sizes.size()]) + size_t{1};
    n = std::min(n, stream.size());
    const bool more = splitter.Feed(stream.substr(0, n), keep);
    fuzzCheck(more == !splitter.over(), "Feed's result is not !over()");
    got.over = splitter.over();
    stream.remove_prefix(n);
  }
  splitter.Finish(keep);
  fuzzCheck(splitter.over(), "the splitter is not over after Finish");
  return got;
}

// Returns the lines, once checked.
std::vector<std::string> checkSplit(std::string_view stream, size_t max,
                                    std::string_view sizes) {
  const Split got = feedInChunks(stream, max, sizes);
  for (const std::string& line : got.lines) {
    fuzzCheck(line.size() <= max, "a line is longer than the bound");
    fuzzCheck(line.find('\n') == line.npos, "a line holds a newline");
  }
  const Split want = modelSplit(stream, max);
  fuzzCheck(got.lines == want.lines, "the lines differ from the rule's");
  fuzzCheck(got.over == want.over, "over() differs from the rule's");
  return got.lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = asText(data, size);
  if (in.size() < 2) return 0;
  const size_t k =
      std::min<size_t>(static_cast<uint8_t>(in[0]) % 8, in.size() - 2);
  const size_t small_max = static_cast<uint8_t>(in[1]) % 64;
  const std::string_view sizes = in.substr(2, k);
  const std::string_view stream = in.substr(2 + k);

  (void)checkSplit(stream, small_max, sizes);
  // The lines as the helper reads them from mosh-server, and the raw stream
  // as one line, which may hold newlines and any other byte.
  for (const std::string& line : checkSplit(stream, kMaxLineLength, sizes)) {
    checkConnectLine(line);
  }
  checkConnectLine(stream);
  return 0;
}
