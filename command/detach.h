// The detaching parent: runs the session in a background child and hands
// the child's output to the caller.
#pragma once

#include <string>
#include <vector>

namespace ferrylink {

// Starts this executable again as "--detach=false" followed by `args`,
// copies the child's output to ours, and exits: status 1 when the child
// wrote to standard error (or died before the handoff), else 0.
[[noreturn]] void runDetachingParent(const std::vector<std::string>& args);

}  // namespace ferrylink
