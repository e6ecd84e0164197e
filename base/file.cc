// The atomic file write: a temporary file in the same directory, renamed.
#include "base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/log.h"

namespace ferrylink {

const char* writeStepName(WriteStep step) {
  switch (step) {
    case WriteStep::kOpen:
      return "open";
    case WriteStep::kChmod:
      return "chmod";
    case WriteStep::kWrite:
      return "write";
    case WriteStep::kSync:
      return "fsync";
    case WriteStep::kClose:
      return "close";
    case WriteStep::kRename:
      return "rename";
  }
  return "write";
}

Result<void> writeFileAtomically(const std::string& path, std::string_view text,
                                 mode_t mode, bool sync,
                                 const WriteFailure& fail) {
  const std::string tmp = path + ".tmp";
  auto failed = [&](WriteStep step) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(step, err);
  };
  // Left by a crash, or put there by someone else: never written through.
  ::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(WriteStep::kOpen, errno);
  if (::fchmod(fd.get(), mode) != 0) return failed(WriteStep::kChmod);
  if (!writeAll(fd.get(), text)) return failed(WriteStep::kWrite);
  // On disk before it replaces the old file, so a crash of the machine
  // does not leave an empty file in its place.
  if (sync && ::fsync(fd.get()) != 0) return failed(WriteStep::kSync);
  if (::close(fd.release()) != 0) return failed(WriteStep::kClose);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failed(WriteStep::kRename);
  }
  return {};
}

}  // namespace ferrylink
