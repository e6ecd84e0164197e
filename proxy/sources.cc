// The source numbers of a session, the lanes towards its helper and the
// table of its sources.
#include "proxy/sources.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

namespace ferrylink {

uint32_t SourceNumbers::Next(bool* moved) {
  *moved = false;
  if (next_ > std::numeric_limits<uint32_t>::max()) return 0;
  const uint64_t n = next_++;
  if (n + kSourceReserve / 2 >= reserve_) {
    reserve_ = std::min<uint64_t>(n + kSourceReserve,
                                  std::numeric_limits<uint32_t>::max());
    *moved = true;
  }
  return static_cast<uint32_t>(n);
}

FairLane::FairLane(uint64_t rate, NewSources sources, SteadyTime now)
    : rate_(rate),
      bytes_(rate, now),
      sources_(sources.rate, sources.burst, now) {}

FairLane::Share& FairLane::ShareOf(const Network& net, SteadyTime now) {
  Share* room = &shares_[0];
  for (Share& s : shares_) {
    if (s.set && s.net == net) return s;
    if (!s.set || (room->set && s.heard < room->heard)) room = &s;
  }
  // A share starts full, as a lane does: a network's first datagrams go at
  // once. A limit stays a limit however small its share.
  const uint64_t bytes =
      rate_ == 0 ? 0 : std::max<uint64_t>(rate_ / kLaneShares, 1);
  *room = Share{net, true, 0, ByteBucket(bytes, now),
                ByteBucket(kNetworkSources.rate, kNetworkSources.burst, now)};
  return *room;
}

bool FairLane::Take(const Network& net, size_t bytes, bool fresh,
                    SteadyTime now) {
  Share& share = ShareOf(net, now);
  share.heard = ++count_;
  if (!share.bytes.Has(bytes, now) || !bytes_.Has(bytes, now)) return false;
  if (fresh && (!share.sources.Has(1, now) || !sources_.Has(1, now)))
    return false;
  share.bytes.Take(bytes, now);
  bytes_.Take(bytes, now);
  if (fresh) {
    share.sources.Take(1, now);
    sources_.Take(1, now);
  }
  return true;
}

Source* SourceTable::Find(const SockAddr& from) {
  for (Source& s : slots_) {
    if (s.addr.len != 0 && s.addr == from) return &s;
  }
  return nullptr;
}

Source* SourceTable::Named(uint32_t number) {
  for (Source& s : slots_) {
    if (s.addr.len != 0 && s.number == number) return &s;
  }
  return nullptr;
}

Source* SourceTable::Victim() {
  for (Source& s : slots_) {
    if (s.addr.len == 0) return &s;
  }
  if (slots_.size() < kSourcesPerSession) return &slots_.emplace_back();
  // How many places each source's network holds: counted only when a full
  // table must make room, which the lanes' new sources bound.
  std::array<size_t, kSourcesPerSession> held{};
  for (size_t i = 0; i < slots_.size(); ++i) {
    for (const Source& o : slots_) held[i] += o.net == slots_[i].net;
  }
  auto rank = [&](size_t i) {
    const Source& s = slots_[i];
    // Lower goes first: never named, no evidence, most places, oldest.
    return std::make_tuple(s.named, s.evidence, ~held[i], s.heard);
  };
  size_t victim = 0;
  for (size_t i = 1; i < slots_.size(); ++i) {
    if (rank(i) < rank(victim)) victim = i;
  }
  return &slots_[victim];
}

Source& SourceTable::Add(const Source& s) {
  Source* room = Victim();
  *room = s;
  Heard(*room);
  return *room;
}

}  // namespace ferrylink
