// A session's client sources: the addresses datagrams came from on its
// client port, each named by a number that the helper names back, so that
// mosh-server, which authenticates every datagram, decides which one is the
// client and the proxy sends only where the helper's answer says. Sources
// other than the client reach the helper through two lanes, each shared
// fairly by network, so that a flood decides neither what mosh-server gets
// to see nor which source the session follows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "base/address.h"
#include "base/clock.h"
#include "proxy/rate.h"

namespace ferrylink {

// Sources a session keeps besides its client while its helper names them.
// A real client needs two or three (where it was and where it moved to);
// the rest is room for a new source to outlast the forged ones that come
// after it until mosh-server has answered it (some tens of milliseconds):
// with the lanes' new sources, a flood that fills the table turns it over
// in a quarter of a second at the fastest. The helper keeps as many
// sockets. The table grows only as far as a session's sources need.
inline constexpr size_t kSourcesPerSession = 64;

// The two lanes towards the helper for datagrams from sources other than
// the client: those whose sequence number continues the client's stream
// (above the highest number the client has carried, within the roaming
// window; for a session no client was named in yet, the stream's first
// numbers), and the rest.
enum class Lane { kEvidence = 0, kRest = 1 };

// One network takes at most this share of a lane's bytes. A flood from one
// address, or one network, leaves the rest of the lane to the others, and
// the real client's few datagrams fit in its own network's share whatever
// the flood's rate.
inline constexpr int kLaneShares = 4;
// The networks a lane keeps a share for; one more takes the place of the
// one heard least recently, with a full share. Past this many networks only
// the lane's own budget bounds a flood.
inline constexpr size_t kLaneNetworks = 8;

// New sources a lane admits. Every new source costs the helper a socket
// towards mosh-server, which tests its datagrams as it would a direct
// client's, and the sockets a flood brings turn over the others that
// mosh-server has not answered yet: an idle mosh-server answers a roaming
// client at its next heartbeat, up to 3 s later. The evidence lane admits
// many, so that a flood from many networks with a new session's first
// numbers (which anyone can send) leaves the real client a fair chance of
// a place, and a new session's mosh-server answers at once; the other lane
// admits few, since a real client's new source almost never needs it.
struct NewSources {
  uint64_t burst, rate;  // a second
};
inline constexpr NewSources kEvidenceSources{32, 128};
inline constexpr NewSources kOtherSources{8, 4};
// What one network may add to either lane: a client's NAT rebinds far less
// often, and a flood from one network barely turns the sockets over.
inline constexpr NewSources kNetworkSources{4, 2};

// The state file holds a number this far ahead of the last one given, so
// that a restart, or a crash before the file caught up, never gives a
// number twice: more than both lanes' new sources give in the
// kStateInterval before the file catches up.
inline constexpr uint32_t kSourceReserve = 1024;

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

// One source on a session's client port.
struct Source {
  SockAddr addr;   // len 0: an empty slot, or no client yet
  SockAddr local;  // where its latest datagram came to
  uint32_t number = 0;
  uint64_t heard = 0;  // the table's count when it was last heard
  Network net;         // the network its lane share is counted by
  // Whether one of its datagrams continued the client's stream, and
  // whether the helper named it with mosh-server's data (mosh-server took
  // one of its datagrams for the client's): what the table keeps longest.
  bool evidence = false;
  bool named = false;
  // The highest client->server number it sent, if any.
  bool has_seq = false;
  uint64_t seq = 0;
};

// A lane's budget towards the helper: `rate` bytes a second in all
// (-session-rate; 0 is no limit) and `sources` new ones, each network at
// most 1/kLaneShares of the bytes and kNetworkSources of the sources.
class FairLane {
 public:
  FairLane(uint64_t rate, NewSources sources, SteadyTime now);

  // Whether a datagram of `bytes` from network `net` may go at `now`,
  // `fresh` when it is its source's first; when it may, it is taken from
  // the lane and from the network's share, all or none.
  bool Take(const Network& net, size_t bytes, bool fresh, SteadyTime now);

 private:
  struct Share {
    Network net;
    bool set = false;
    uint64_t heard = 0;
    ByteBucket bytes, sources;
  };
  Share& ShareOf(const Network& net, SteadyTime now);

  uint64_t rate_;
  ByteBucket bytes_, sources_;
  std::array<Share, kLaneNetworks> shares_;
  uint64_t count_ = 0;
};

// The sources of a session whose helper names them, other than its client
// (Session::client), and the two lanes they reach the helper by. Looking
// one up is a scan of kSourcesPerSession.
class SourceTable {
 public:
  SourceTable(uint64_t lane_rate, SteadyTime now)
      : lanes_{FairLane(lane_rate, kEvidenceSources, now),
               FairLane(lane_rate, kOtherSources, now)} {}

  // The source `from`, nullptr when the table does not hold it.
  Source* Find(const SockAddr& from);
  // The source numbered `number`; nullptr for one the session never had or
  // has forgotten.
  Source* Named(uint32_t number);
  // Adds `s`, heard now. When the table is full it takes the place of one
  // the helper never named before one it did, one without evidence before
  // one with, then one of the network holding the most places, and of
  // those the least recently heard; that one's number is forgotten for
  // good.
  Source& Add(const Source& s);
  void Heard(Source& s) { s.heard = ++count_; }

  FairLane& lane(Lane l) { return lanes_[static_cast<size_t>(l)]; }

 private:
  Source* Victim();

  // At most kSourcesPerSession; a deque, so that adding one moves none.
  std::deque<Source> slots_;
  uint64_t count_ = 0;
  std::array<FairLane, 2> lanes_;
};

}  // namespace ferrylink
