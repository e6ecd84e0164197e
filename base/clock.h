// The one clock that deadlines, expiry and rates are measured on: the
// monotonic one, which a change of the wall clock does not move.
#pragma once

#include <chrono>

namespace ferrylink {

// A point in time on the monotonic clock; SteadyTime::clock::now() reads it.
using SteadyTime = std::chrono::steady_clock::time_point;

}  // namespace ferrylink
