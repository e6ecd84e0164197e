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

// How far above the highest sequence number seen a datagram from a new
// source may be and still move the session there. mosh-client goes on
// sending while it hears nothing (a retransmission or heartbeat about once a
// second, up to four a second while its user types), and all of those are
// lost while its address changes; 1024 covers some minutes of that, and the
// window grows by kRoamWindowGrowth for every second the client has been
// quiet, so that a laptop that comes back after an hour offline still fits.
inline constexpr uint64_t kRoamWindow = 1024;
inline constexpr uint64_t kRoamWindowGrowth = 4;  // per second of quiet

// The client->server sequence number of `data`, or nullopt when it is too
// short to be a Mosh datagram or goes the other way.
std::optional<uint64_t> clientSequence(std::string_view data);

// Past clients a session remembers, and how often it may move to a source
// it has not had as a client: a forged datagram that wins a move cannot be
// followed by enough others to push the real client out of the list before
// its next datagram (Mosh sends one at least every few seconds).
inline constexpr size_t kPastClients = 8;
inline constexpr std::chrono::seconds kNewSourceInterval{1};

// One client a session had, and how far its own stream got.
struct PastClient {
  SockAddr addr;  // len 0: an empty slot
  SockAddr local;
  uint64_t highest = 0;
  SteadyTime advanced;
  // Its number is not known (it was the client before a restart): it
  // comes back with any number.
  bool unknown = false;
};

// What the proxy knows of a session's client stream. Default-constructed it
// knows nothing: a new session, or one reloaded after a restart.
struct ClientTrack {
  bool known = false;    // `highest` holds the current client's number
  uint64_t highest = 0;  // the highest accepted from the current client
  SteadyTime advanced;   // when `highest` grew
  // The clients the session moved away from, latest first: each may come
  // back where its own stream left off, so a forged datagram that won a
  // move costs the real client one datagram, not a window's worth.
  std::array<PastClient, kPastClients> past;
  std::optional<SteadyTime> new_source_moved;
};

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
//   - after a restart (a client address but no number known): any, and
//     the client of before may then come back with any number too;
//   - for a past client: above its own highest, within the window;
//   - for any other source, at most one move per kNewSourceInterval, and:
//   - while the current client's highest is below kRoamWindow (a stream
//     just begun, so the first client may be an impostor that got there
//     first): at most the highest plus the window;
//   - otherwise: above the highest and within the window.
Roam admitClient(ClientTrack& track, SockAddr* client, SockAddr* client_local,
                 const SockAddr& from, const SockAddr& local,
                 std::string_view data, SteadyTime now);

}  // namespace ferrylink
