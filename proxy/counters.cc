// The "stats:" line and the sum over the loops, both from kCounterFields.
#include "proxy/counters.h"

#include <iterator>

namespace ferrylink {
namespace {

constexpr bool everyMemberOnce() {
  for (size_t i = 0; i < std::size(kCounterFields); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (kCounterFields[i].member == kCounterFields[j].member) return false;
    }
  }
  return true;
}

// A counter missing from the table would vanish from the sum of the loops,
// from the summary and from the metrics.
static_assert(sizeof(Counters) == std::size(kCounterFields) * sizeof(uint64_t),
              "every member of Counters needs its line in kCounterFields");
static_assert(everyMemberOnce(), "a member is in kCounterFields twice");

}  // namespace

std::string Counters::Summary(size_t open) const {
  std::string out = "stats: sessions=" + std::to_string(open);
  for (const CounterField& f : kCounterFields) {
    if (f.name != nullptr) {
      out += std::string(" ") + f.name + "=" + std::to_string(this->*f.member);
    }
  }
  return out;
}

void Counters::Add(const Counters& o) {
  for (const CounterField& f : kCounterFields) this->*f.member += o.*f.member;
}

}  // namespace ferrylink
