// The detaching parent: runs the session in a background child and hands
// the child's output to the caller.
#pragma once

#include <string>
#include <vector>

namespace ferrylink {

// Set by the detaching parent in its child's environment only. The child
// removes it at once, so mosh-server sees the caller's environment; its
// presence means "never detach again" and "ignore SIGHUP".
inline constexpr char kDetachedChildMarker[] = "FERRYLINK_DETACHED_CHILD";

// Starts this executable again as "--detach=false" followed by `args`,
// copies the child's output to ours, and exits: status 1 when the child
// wrote to standard error, or ended both streams without a "MOSH CONNECT"
// line (it died before the handoff); else 0. Never waits for the child.
[[noreturn]] void runDetachingParent(const std::vector<std::string>& args);

}  // namespace ferrylink
