// What keeps the proxy's answers to requests bounded: a token bucket per
// source network for NEW_SESSION requests, and refusal log lines that are
// summarised instead of written one per request. Both take the time from
// the caller and read no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "proxy/config.h"

namespace ferrylink {

// Most networks with a bucket at once; past that, a request from another
// network takes the place of the bucket used longest ago, so a flood of
// forged sources neither grows the table nor locks other networks out.
inline constexpr size_t kMaxTrackedNetworks = 65536;
// Most distinct networks the "other networks" summary counts one by one in
// a period; past that its line reads "1024 or more other networks".
inline constexpr size_t kMaxCountedOtherNetworks = 1024;

class RequestLimiter {
 public:
  explicit RequestLimiter(const RateLimit& limit) : limit_(limit) {}

  // Whether a request from `from` at `now` may be handled; it takes one
  // token from its network's bucket. Constant time, at the cap too.
  bool Take(const SockAddr& from, SteadyTime now);
  size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    Network net;
    double tokens;
    SteadyTime at;  // when `tokens` was last brought up to date
  };
  struct NetworkHash {
    size_t operator()(const Network& n) const;
  };
  using Iter = std::list<Bucket>::iterator;
  double Fill(const Bucket& b, SteadyTime now) const;
  // Drops the buckets used longest ago while they are full again (a full
  // bucket is the same as none).
  void Forget(SteadyTime now);

  RateLimit limit_;
  std::list<Bucket> by_use_;  // the one used longest ago first
  std::unordered_map<Network, Iter, NetworkHash> buckets_;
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
  std::set<std::string> other_nets_;  // kMaxCountedOtherNetworks at most
};

}  // namespace ferrylink
