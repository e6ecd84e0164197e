// The source numbers of a session and the table of its named sources.
#include "proxy/sources.h"

#include <algorithm>
#include <chrono>
#include <limits>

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

Source* SourceTable::Find(const SockAddr& from) {
  if (in_use_ != nullptr && in_use_->addr == from) return in_use_;
  for (Source& s : slots_) {
    if (s.addr.len != 0 && s.addr == from) return &s;
  }
  return nullptr;
}

Source* SourceTable::Named(uint32_t number) {
  if (in_use_ != nullptr && in_use_->number == number) return in_use_;
  for (Source& s : slots_) {
    if (s.addr.len != 0 && s.number == number) return &s;
  }
  return nullptr;
}

Source& SourceTable::Add(const SockAddr& from, const SockAddr& local,
                         uint32_t number) {
  // An empty slot has heard 0, below every source's, so it goes first.
  Source* room = nullptr;
  for (Source& s : slots_) {
    if (&s == in_use_) continue;
    if (room == nullptr || s.heard < room->heard) room = &s;
  }
  *room = Source{from, local, number, 0};
  Heard(*room);
  return *room;
}

bool SourceTable::Spend(SteadyTime now) { return budget_.Take(1, now); }

}  // namespace ferrylink
