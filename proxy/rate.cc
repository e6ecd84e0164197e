// The byte budgets towards clients.
#include "proxy/rate.h"

#include <algorithm>
#include <chrono>

#include "proto/wire.h"

namespace ferrylink {

// Capacity is at least one largest datagram, so a full bucket lets any datagram through even when
// the rate per second is smaller.
ByteBucket::ByteBucket(uint64_t rate, SteadyTime now)
    : ByteBucket(rate, std::max<uint64_t>(rate, proto::kMaxDatagram), now) {}

ByteBucket::ByteBucket(uint64_t rate, uint64_t capacity, SteadyTime now)
    : rate_(rate),
      capacity_(static_cast<double>(capacity)),
      tokens_(capacity_),
      last_(now) {}

// Refills lazily: with rate 1000 and 0.5 s since the last call, 500 tokens are added, up to
// capacity. A `now` not after `last_` adds nothing.
bool ByteBucket::Has(size_t bytes, SteadyTime now) {
  if (rate_ == 0) return true;
  if (now > last_) {
    std::chrono::duration<double> gone = now - last_;
    tokens_ = std::min(capacity_,
                       tokens_ + gone.count() * static_cast<double>(rate_));
    last_ = now;
  }
  return tokens_ >= static_cast<double>(bytes);
}

// A refused Take removes no tokens; a zero rate never spends any.
bool ByteBucket::Take(size_t bytes, SteadyTime now) {
  if (!Has(bytes, now)) return false;
  if (rate_ != 0) tokens_ -= static_cast<double>(bytes);
  return true;
}

}  // namespace ferrylink
