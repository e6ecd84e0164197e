// Timestamped log lines on standard error, and the two ways a process ends
// itself: fatal (status 1) and abortWith (status 2).
#pragma once

#include <string_view>

namespace ferrylink {

// Writes all of `data` to `fd`, looping on short writes and EINTR. Returns
// false if a write fails.
bool writeAll(int fd, std::string_view data);

// "YYYY/MM/DD HH:MM:SS text\n" in local time. Safe from any thread: writers
// are serialised, so lines never interleave.
void logLine(std::string_view text);

// Logs `text`, then ends the process with status 1. Uses _exit: the relay
// threads may still be running, so static destructors must not run.
[[noreturn]] void fatal(std::string_view text);

// For failures that cannot happen with well-formed data: logs `text`, writes
// a short report, and ends the process with status 2.
[[noreturn]] void abortWith(std::string_view text);

}  // namespace ferrylink
