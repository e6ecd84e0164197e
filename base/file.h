// Replacing a file at once: a reader, or the machine after a crash, finds
// the old file or the new one, never a part of either.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrylink {

// The steps of writeFileAtomically, for the callers' error texts.
enum class WriteStep { kOpen, kChmod, kWrite, kSync, kClose, kRename };
// "open", "chmod", "write", "fsync", "close", "rename".
const char* writeStepName(WriteStep step);

// Builds the error of a failed step from the step and its errno value.
using WriteFailure = std::function<Error(WriteStep step, int err)>;

// Replaces `path` with `text`: writes "<path>.tmp" beside it, created afresh
// (a leftover one is removed first, and the new one is made with O_EXCL and
// O_NOFOLLOW, so a link put in its place is never followed), with `mode`
// whatever the umask; with `sync`, flushes it to disk; then renames it over
// `path`. A failed step removes the temporary file and returns
// `fail(step, errno)`.
Result<void> writeFileAtomically(const std::string& path, std::string_view text,
                                 mode_t mode, bool sync,
                                 const WriteFailure& fail);

}  // namespace ferrylink
