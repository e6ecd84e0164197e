// Token buckets per source network, and refusal lines summarised per period.
#include "proxy/guard.h"

#include <algorithm>

namespace ferrylink {

// Works out the tokens at `now` without storing them: elapsed seconds times the rate, clamped at
// zero if `now` is earlier than `at`, and capped at burst. With 2 tokens, a rate of 5, burst 10
// and 1.5s passed, it gives 2 + 7.5 = 9.5.
double RequestLimiter::Fill(const Bucket& b, SteadyTime now) const {
  std::chrono::duration<double> passed = now - b.at;
  double tokens = b.tokens + std::max(0.0, passed.count()) *
                                 static_cast<double>(limit_.rate);
  return std::min(tokens, static_cast<double>(limit_.burst));
}

size_t RequestLimiter::NetworkHash::operator()(const Network& n) const {
  // FNV-1a over the bytes that tell networks apart.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint8_t byte) { h = (h ^ byte) * 1099511628211ull; };
  for (uint8_t byte : n.ip) mix(byte);
  mix(static_cast<uint8_t>(n.family));
  // The family and prefix length are mixed in too, so equal address bytes under different prefixes
  // hash apart.
  mix(static_cast<uint8_t>(n.bits));
  return static_cast<size_t>(h);
}

// Walks from the least recently used bucket and stops at the first one still short of burst, so
// full buckets behind it can stay until a later sweep.
void RequestLimiter::Forget(SteadyTime now) {
  while (!by_use_.empty() &&
         Fill(by_use_.front(), now) >= static_cast<double>(limit_.burst)) {
    buckets_.erase(by_use_.front().net);
    by_use_.pop_front();
  }
  swept_ = now;
}

bool RequestLimiter::Take(const SockAddr& from, SteadyTime now) {
  const Network key = networkOf(from, limit_.prefix4, limit_.prefix6);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // Sweeping at most every ten seconds keeps the usual new-network path cheap.
    if (now - swept_ >= std::chrono::seconds(10)) Forget(now);
    if (buckets_.size() >= kMaxTrackedNetworks) {
      // The bucket used longest ago goes: its network, if it comes back,
      // starts again with a full burst, which is what it would have had
      // by then unless it was used within the last burst/rate seconds.
      buckets_.erase(by_use_.front().net);
      by_use_.pop_front();
    }
    by_use_.push_back(Bucket{key, static_cast<double>(limit_.burst), now});
    // The map holds the list node's iterator; both sides always change together.
    it = buckets_.emplace(key, std::prev(by_use_.end())).first;
  } else {
    // Splice moves the node to the back without invalidating the iterator the map holds.
    by_use_.splice(by_use_.end(), by_use_, it->second);
  }
  Bucket& b = *it->second;
  b.tokens = Fill(b, now);
  b.at = now;
  // With burst 3, three requests at the same instant pass and the fourth is refused until 1/rate
  // seconds have passed.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

std::string RefusalLog::Last() const {
  return "in the last " + std::to_string(period_.count()) + "s";
}

std::optional<std::string> RefusalLog::Refused(const SockAddr& from,
                                               const Network& net,
                                               const std::string& reason,
                                               SteadyTime now) {
  auto key = std::make_pair(net.text(), reason);
  auto it = entries_.find(key);
  // Only the first refusal per network and reason in a period returns a line; repeats only count.
  if (it != entries_.end()) {
    ++it->second.more;
    return std::nullopt;
  }
  // A full table sends each new key to the shared summary, whose set of networks stops growing at
  // its cap.
  if (entries_.size() >= max_entries_) {
    if (!others_start_) others_start_ = now;
    ++others_;
    if (other_nets_.size() < kMaxCountedOtherNetworks)
      other_nets_.insert(key.first);
    return std::nullopt;
  }
  entries_.emplace(key, Entry{now});
  return "refused session for " + formatAddr(from) + ": " + reason;
}

std::vector<std::string> RefusalLog::Flush(SteadyTime now) {
  std::vector<std::string> lines;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.start < period_) {
      ++it;
      continue;
    }
    // An expired entry is erased even when it has no repeats, so the next refusal from that key
    // logs at once again.
    if (it->second.more > 0) {
      lines.push_back("refused " + std::to_string(it->second.more) +
                      " requests from " + it->first.first + " " + Last() +
                      ": " + it->first.second);
    }
    it = entries_.erase(it);
  }
  if (others_start_ && now - *others_start_ >= period_) {
    const size_t nets = other_nets_.size();
    lines.push_back("refused " + std::to_string(others_) + " requests from " +
                    std::to_string(nets) +
                    (nets < kMaxCountedOtherNetworks ? "" : " or more") +
                    " other networks " + Last());
    others_start_.reset();
    others_ = 0;
    other_nets_.clear();
  }
  return lines;
}

std::optional<SteadyTime> RefusalLog::NextFlush() const {
  std::optional<SteadyTime> next;
  for (const auto& [key, e] : entries_) {
    if (!next || e.start < *next) next = e.start;
  }
  if (others_start_ && (!next || *others_start_ < *next)) next = others_start_;
  // The earliest period start plus one period is when Flush next has something to return.
  if (next) *next += period_;
  return next;
}

}  // namespace ferrylink
