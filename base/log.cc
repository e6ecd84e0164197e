// Log line formatting and the serialised writer behind it.
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace ferrylink {
namespace {

// Allocated and never freed, so logging still works while static destructors run.
std::mutex& logMutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: used until _exit
  return *m;
}

// A four-digit year makes the stamp 20 characters, which fits the 32-byte buffer.
std::string stamped(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  line.push_back('\n');
  return line;
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void logLine(std::string_view text) {
  // The line is formatted before the lock is taken, so the lock covers only the write.
  std::string line = stamped(text);
  std::lock_guard<std::mutex> lock(logMutex());
  writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view text) {
  logLine(text);
  // The lock is never released: another thread that tries to log blocks until _exit ends the
  // process.
  std::lock_guard<std::mutex> lock(logMutex());  // no line after this one
  _exit(1);
}

void abortWith(std::string_view text) {
  logLine(text);
  // Held from here to _exit, so the report directly follows the logged line.
  std::lock_guard<std::mutex> lock(logMutex());
  std::string report = "panic: ";
  report.append(text);
  report.append("\n");
  writeAll(STDERR_FILENO, report);
  _exit(2);
}

}  // namespace ferrylink
