// Splitting a byte stream into lines with a bound on the line length, as
// mosh-server's output is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrylink {

// The longest line accepted, in bytes before its "\n".
inline constexpr size_t kMaxLineLength = 65535;

// Lines end at "\n"; one "\r" right before it is removed; a last line
// without "\n" still counts. A line longer than the bound ends the stream
// as if it had ended there: no further line is ever produced.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxLineLength) : max_(max_line) {}

  // Feeds more bytes, calling on_line(std::string_view) for each complete
  // line. Returns false once the stream is over (an over-long line).
  template <typename F>
  bool Feed(std::string_view data, F&& on_line) {
    while (!over_ && !data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (partial_.size() + piece.size() > max_) {
        over_ = true;
        partial_.clear();
        break;
      }
      if (nl == std::string_view::npos) {
        partial_.append(piece);
        break;
      }
      if (partial_.empty()) {
        on_line(dropCR(piece));
      } else {
        partial_.append(piece);
        on_line(dropCR(partial_));
        partial_.clear();
      }
      data.remove_prefix(nl + 1);
    }
    return !over_;
  }

  // The stream ended: yields the last line if it had no "\n".
  template <typename F>
  void Finish(F&& on_line) {
    if (!over_ && !partial_.empty()) on_line(dropCR(partial_));
    partial_.clear();
    over_ = true;
  }

  bool over() const { return over_; }

 private:
  static std::string_view dropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  size_t max_;
  std::string partial_;
  bool over_ = false;
};

}  // namespace ferrylink
