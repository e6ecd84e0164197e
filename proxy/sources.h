// A session's client sources: the addresses datagrams came from on its
// client port, each named by a number that the helper names back, so that
// mosh-server, which authenticates every datagram, decides which one is the
// client and the proxy sends only where the helper's answer says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/address.h"
#include "base/clock.h"
#include "proxy/rate.h"

namespace ferrylink {

// Sources a session keeps while its helper names them. A real client needs
// two at most (where it was and where it moved to); the rest is room for a
// roaming client's new source to outlast the forged ones that come after
// it until the helper names it.
inline constexpr size_t kSourcesPerSession = 8;

// What sources other than the one in use may send towards the helper, in
// datagrams: a burst of kSourceBurst, then kSourceRate a second. A client
// that moved gets its first datagrams through at once, and until
// mosh-server answers its new source a mosh-client sends a few a second at
// most; forged sources cost each helper a few kilobytes a second, however
// many the forger has.
inline constexpr double kSourceBurst = 16;
inline constexpr double kSourceRate = 8;

// The state file holds a number this far ahead of the last one given, so
// that a restart, or a crash before the file caught up, never gives a
// number twice; numbers given at kSourceRate take seconds to use half of it,
// and the file is written within kStateInterval.
inline constexpr uint32_t kSourceReserve = 64;

// Gives a session's source numbers: 1 first, each once.
class SourceNumbers {
 public:
  // Gives from `first` on: a restarted session's reserve.
  explicit SourceNumbers(uint32_t first = 1) : next_(first), reserve_(first) {}

  // The next number, or 0 once every uint32 has been given. Sets *moved
  // when the reserve moved on, and the state file is to record it.
  uint32_t Next(bool* moved);
  // The first number a restarted proxy may give: above every one given.
  uint32_t reserve() const { return static_cast<uint32_t>(reserve_); }

 private:
  uint64_t next_;
  uint64_t reserve_;
};

struct Source {
  SockAddr addr;   // len 0: an empty slot
  SockAddr local;  // where its latest datagram came to
  uint32_t number = 0;
  uint64_t heard = 0;  // the table's count when it was last heard
};

// The sources of a session whose helper names them. Looking one up is a
// compare against the one in use, then a scan of kSourcesPerSession.
class SourceTable {
 public:
  explicit SourceTable(SteadyTime now)
      : budget_(static_cast<uint64_t>(kSourceRate),
                static_cast<uint64_t>(kSourceBurst), now) {}
  // in_use_ points into slots_.
  SourceTable(const SourceTable&) = delete;
  SourceTable& operator=(const SourceTable&) = delete;

  // The source `from`, nullptr when the table does not hold it.
  Source* Find(const SockAddr& from);
  // The source numbered `number`; nullptr for one the session never had or
  // has forgotten.
  Source* Named(uint32_t number);
  // Adds `from` as `number`, heard now; when the table is full it takes the
  // place of the least recently heard source that is not in use, whose
  // number is forgotten for good.
  Source& Add(const SockAddr& from, const SockAddr& local, uint32_t number);
  void Heard(Source& s) { s.heard = ++count_; }

  // The source the helper named last; nullptr before it named one.
  Source* in_use() { return in_use_; }
  void Use(Source& s) { in_use_ = &s; }

  // Whether a datagram from a source other than the one in use may go to
  // the helper at `now`; when it may, it is taken from the budget.
  bool Spend(SteadyTime now);

 private:
  std::array<Source, kSourcesPerSession> slots_;
  Source* in_use_ = nullptr;
  uint64_t count_ = 0;
  ByteBucket budget_;  // of datagrams
};

}  // namespace ferrylink
