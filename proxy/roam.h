// The roaming check: which source of a datagram on a session's client port
// may become the session's client, judged by the plaintext nonce at the
// start of every Mosh datagram (a direction bit and a sequence number).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/address.h"
#include "base/clock.h"

namespace ferrylink {

// A Mosh datagram starts with 8 bytes, big-endian: the top bit is the
// direction (0 from client to server), the other 63 the sender's sequence
// number, which starts at 0 and grows by one with each datagram.
inline constexpr size_t kNonceSize = 8;

// How far above the highest sequence number seen a datagram from another
// source may be and still move the session there. mosh-client goes on
// sending while it hears nothing (a retransmission or heartbeat about once a
// second, up to four a second while its user types), and all of those are
// lost while its address changes; 1024 covers some minutes of that, and the
// window grows by kRoamWindowGrowth for every second the client has been
// quiet, so that a laptop that comes back after an hour offline still fits.
inline constexpr uint64_t kRoamWindow = 1024;
inline constexpr uint64_t kRoamWindowGrowth = 4;  // per second of quiet

// A client whose stream has shown this many consecutive numbers is the
// stream's own: before that, an impostor that got to a new session first may
// still be replaced by a source near the stream's start.
inline constexpr int kSettled = 3;

// How long the current client's stream must have been quiet before another
// source may take it. A client that really moved no longer sends from the
// old address, so this is what a real move waits at most; a live
// mosh-client sends at least every 3 seconds, so a forger that knows the
// numbers can strike only in its gaps. Each time a move is undone by a
// client that held the stream longer coming back, the wait doubles, up to
// kMaxQuiet, and it halves again for every kQuietDecay without that.
inline constexpr std::chrono::seconds kQuiet{1};
inline constexpr std::chrono::seconds kMaxQuiet{8};
inline constexpr std::chrono::minutes kQuietDecay{10};

// The client->server sequence number of `data`, or nullopt when it is too
// short to be a Mosh datagram or goes the other way.
std::optional<uint64_t> clientSequence(std::string_view data);

// Past clients a session remembers. The one that held the stream least
// makes room, so a chain of forged moves cannot push the real client out.
inline constexpr size_t kPastClients = 8;

// One client a session had, and how far its own stream got.
struct PastClient {
  SockAddr addr;  // len 0: an empty slot
  SockAddr local;
  uint64_t highest = 0;
  SteadyTime advanced;
  SteadyTime::duration held{};  // how long it carried the stream in all
};

// What the proxy knows of a session's client stream. Default-constructed it
// knows nothing: a new session, or one reloaded from a file that had no
// numbers.
struct ClientTrack {
  bool known = false;    // `highest` holds the current client's number
  uint64_t highest = 0;  // the highest accepted from the current client
  SteadyTime advanced;   // when `highest` grew (or the session was reloaded)
  int run = 0;           // consecutive numbers, up to kSettled
  SteadyTime since;      // when the current client took the stream
  SteadyTime::duration held{};  // how long it carried it before that
  // The clients the session moved away from, latest first: one that held
  // the stream longer than the current client comes back at once where its
  // own stream left off.
  std::array<PastClient, kPastClients> past;
  SteadyTime::duration quiet = kQuiet;  // the wait before a move
  SteadyTime quiet_changed;             // when `quiet` last grew or shrank
};

// The track of a session reloaded at `now` with a client whose stream's
// `highest` number was last advanced `age` before; without a number (a file
// written before they were kept), the stream counts as heard at `now`, so
// that another source still waits for it to be quiet.
ClientTrack reloadedTrack(std::optional<uint64_t> highest,
                          SteadyTime::duration age, SteadyTime now);

enum class Roam {
  kCurrent,  // from the current client: relay it
  kMoved,    // from a new source that passed: it is the client now; relay
  kRefused,  // from another source and failed: drop it, count it
};

// Judges a datagram `data` that came from `from` to `local` on a session
// whose client is `*client` (len 0 when none came yet), at `now`, and
// updates `track`, `*client` and `*client_local`. A datagram from the
// current client is always relayed, and raises `highest` when it is within
// the window. Another source becomes the client only with a client->server
// nonce whose sequence number is
//   - for a session no client reached yet: below kRoamWindow (the stream
//     starts at 0);
//   - for a past client that held the stream longer than the current one:
//     above its own highest, within the window, at once; this undoes a
//     move, so the wait before the next one doubles;
//   - for any other source, only once the current client's stream has been
//     quiet for the wait (kQuiet at first), and: above the highest and
//     within the window; or, while the current client has not shown
//     kSettled consecutive numbers, below kRoamWindow; or, when no number
//     is known (a session reloaded from a file that had none), any.
Roam admitClient(ClientTrack& track, SockAddr* client, SockAddr* client_local,
                 const SockAddr& from, const SockAddr& local,
                 std::string_view data, SteadyTime now);

}  // namespace ferrylink
