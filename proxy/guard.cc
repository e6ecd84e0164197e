// Token buckets per source network, and refusal lines summarised per period.
#include "proxy/guard.h"

#include <algorithm>

namespace ferrylink {

double RequestLimiter::Fill(const Bucket& b, SteadyTime now) const {
  std::chrono::duration<double> passed = now - b.at;
  double tokens = b.tokens + std::max(0.0, passed.count()) *
                                 static_cast<double>(limit_.rate);
  return std::min(tokens, static_cast<double>(limit_.burst));
}

void RequestLimiter::Forget(SteadyTime now) {
  // A full bucket is the same as none: forget it.
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (Fill(it->second, now) >= static_cast<double>(limit_.burst)) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
  swept_ = now;
}

bool RequestLimiter::Take(const SockAddr& from, SteadyTime now) {
  const Network key = networkOf(from, limit_.prefix4, limit_.prefix6);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (now - swept_ >= std::chrono::seconds(10) ||
        buckets_.size() >= kMaxTrackedNetworks) {
      Forget(now);
    }
    if (buckets_.size() >= kMaxTrackedNetworks) return false;
    it = buckets_.emplace(key, Bucket{static_cast<double>(limit_.burst), now})
             .first;
  }
  Bucket& b = it->second;
  b.tokens = Fill(b, now);
  b.at = now;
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
  if (it != entries_.end()) {
    ++it->second.more;
    return std::nullopt;
  }
  if (entries_.size() >= max_entries_) {
    if (!others_start_) others_start_ = now;
    ++others_;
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
    if (it->second.more > 0) {
      lines.push_back("refused " + std::to_string(it->second.more) +
                      " requests from " + it->first.first + " " + Last() +
                      ": " + it->first.second);
    }
    it = entries_.erase(it);
  }
  if (others_start_ && now - *others_start_ >= period_) {
    lines.push_back("refused " + std::to_string(others_) + " requests from " +
                    std::to_string(other_nets_.size()) + " other networks " +
                    Last());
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
  if (next) *next += period_;
  return next;
}

}  // namespace ferrylink
