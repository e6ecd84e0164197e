// What keeps the proxy's answers to requests bounded: a token bucket per
// source network for NEW_SESSION requests, and refusal log lines that are
// summarised instead of written one per request. Both take the time from
// the caller and read no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "proxy/config.h"

namespace ferrylink {

// Most networks with a bucket at once; past that, a request from another
// network is refused until buckets refill and are forgotten, so a flood of
// forged sources cannot grow the table without bound.
inline constexpr size_t kMaxTrackedNetworks = 65536;

class RequestLimiter {
 public:
  explicit RequestLimiter(const RateLimit& limit) : limit_(limit) {}

  // Whether a request from `from` at `now` may be handled; it takes one
  // token from its network's bucket.
  bool Take(const SockAddr& from, SteadyTime now);
  size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    SteadyTime at;  // when `tokens` was last brought up to date
  };
  double Fill(const Bucket& b, SteadyTime now) const;
  void Forget(SteadyTime now);  // drops the buckets that are full again

  RateLimit limit_;
  std::map<Network, Bucket> buckets_;
  SteadyTime swept_{};
};

// Refusal lines, one per network and reason in each period: the first
// refusal is logged as it happens ("refused session for 198.51.100.9:40001:
// session limit reached"), the rest are counted and summarised when the
// period ends ("refused 812 requests from 198.51.100.0/24 in the last 10s:
// session limit reached"). Past `max_entries` networks and reasons in one
// period, the rest share one line: "refused 900 requests from 120 other
// networks in the last 10s".
class RefusalLog {
 public:
  explicit RefusalLog(std::chrono::seconds period = std::chrono::seconds(10),
                      size_t max_entries = 16)
      : period_(period), max_entries_(max_entries) {}

  // The line to log now for a refusal of `from` (in `net`) for `reason`,
  // or nullopt when it is counted for the summary.
  std::optional<std::string> Refused(const SockAddr& from, const Network& net,
                                     const std::string& reason, SteadyTime now);
  // The summaries of periods that ended by `now`.
  std::vector<std::string> Flush(SteadyTime now);
  // When the next summary is due; nullopt when none is waiting.
  std::optional<SteadyTime> NextFlush() const;

 private:
  struct Entry {
    SteadyTime start;
    uint64_t more = 0;  // refusals after the first
  };
  std::string Last() const;  // "in the last 10s"

  std::chrono::seconds period_;
  size_t max_entries_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;  // net, reason
  std::optional<SteadyTime> others_start_;
  uint64_t others_ = 0;
  std::set<std::string> other_nets_;
};

}  // namespace ferrylink
