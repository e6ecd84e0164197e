// Byte budgets for what the proxy sends towards clients: a session's and
// the whole proxy's, so that a helper cannot turn the proxy into a flood
// towards an address a forged client datagram named.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"

namespace ferrylink {

// A token bucket of bytes: `rate` a second, and at most a second's worth
// (or one largest datagram, if that is more) at once. Rate 0 is no limit.
// With a `capacity` of its own it counts anything, datagrams as well.
class ByteBucket {
 public:
  ByteBucket() = default;
  ByteBucket(uint64_t rate, SteadyTime now);
  ByteBucket(uint64_t rate, uint64_t capacity, SteadyTime now);

  // Whether `bytes` may go now; when they may, they are taken.
  bool Take(size_t bytes, SteadyTime now);
  // Whether `bytes` may go now, taking nothing: for a caller that takes
  // from several buckets all or none.
  bool Has(size_t bytes, SteadyTime now);

 private:
  uint64_t rate_ = 0;
  double capacity_ = 0;
  double tokens_ = 0;
  SteadyTime last_;
};

}  // namespace ferrylink
