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

// How far above the highest number the current client's next one may be
// and still raise it: the next part of the stream it has shown, with a few
// datagrams lost or reordered on the way. A number further ahead is relayed
// but raises the highest only once the stream has been quiet for kQuiet (a
// client whose datagrams were lost in an outage at the same address), so
// that datagrams forged with the client's own address cannot carry the
// highest far past the client's real numbers in a burst.
inline constexpr uint64_t kStreamStep = 64;

// Once a client's stream has shown this many consecutive numbers, the stream
// is settled for the rest of the session: before that, an impostor that got
// to a new session first may still be replaced by a source near the stream's
// start (below kRoamWindow, while the stream has carried no number past
// it); after it, never, whatever moves, losses or reordering follow.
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

// A client that still sends this long after another source took its stream
// has not moved (a client that moved sends from its new address only, and
// a datagram sent before the move is late by far less), so the move was
// forged: the client gets its stream back, with whatever number it sends,
// when it had held the stream longer than the source that took it.
inline constexpr std::chrono::seconds kStillThere{2};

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
  SteadyTime left;              // when another source took the stream
};

// What the proxy knows of a session's client stream. Default-constructed it
// knows nothing: a new session, or one reloaded from a file that had no
// numbers.
struct ClientTrack {
  bool known = false;    // `highest` holds the current client's number
  uint64_t highest = 0;  // the highest accepted from the current client
  SteadyTime advanced;   // when `highest` grew (or the session was reloaded)
  // When the current client last sent a client->server datagram, believed or
  // not: a live client keeps its stream from being quiet even when its
  // numbers are below a highest that forged datagrams raised.
  SteadyTime heard;
  int run = 0;           // consecutive numbers, up to kSettled
  bool settled = false;  // some client showed kSettled consecutive numbers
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
// `highest` number was last advanced `age` before, and which had carried
// the stream for `held` (its standing against a source that takes the
// stream after the restart; 0 from a file that did not keep it). Without a
// number (a file written before they were kept), the stream counts as heard
// at `now`, so that another source still waits for it to be quiet.
ClientTrack reloadedTrack(std::optional<uint64_t> highest,
                          SteadyTime::duration age, SteadyTime now,
                          SteadyTime::duration held = {});

// How long the current client has carried the stream in all at `now`: what
// a restart keeps (reloadedTrack's `held`).
SteadyTime::duration standing(const ClientTrack& track, SteadyTime now);

// A number from the current client: it raises the highest when it is the
// stream's next part (at most kStreamStep above it), or, after kQuiet of
// quiet, anywhere in the window; the first number known starts the stream.
void advanceStream(ClientTrack& track, uint64_t seq, SteadyTime now);

// Whether `seq` continues the client's stream at `now`: above the highest
// and within the window, or, while no number is known, one of the stream's
// first (below kRoamWindow).
bool continuesStream(const ClientTrack& track, uint64_t seq, SteadyTime now);

// The helper named a new client, whose highest number was `seq`: the
// stream goes on from its numbers, or from the old client's if those are
// higher, and the new client has held it since `now`.
void clientNamed(ClientTrack& track, std::optional<uint64_t> seq,
                 SteadyTime now);

enum class Roam {
  kCurrent,  // from the current client: relay it
  kMoved,    // from a new source that passed: it is the client now; relay
  kRefused,  // from another source and failed: drop it, count it
};

// Judges a datagram `data` that came from `from` to `local` on a session
// whose client is `*client` (len 0 when none came yet), at `now`, and
// updates `track`, `*client` and `*client_local`. A datagram from the
// current client is always relayed, and raises `highest` when it is at
// most kStreamStep above it, or within the window once the stream has been
// quiet for kQuiet. Another source becomes the client only with a
// client->server nonce whose sequence number is
//   - for a session no client reached yet: below kRoamWindow (the stream
//     starts at 0);
//   - for a past client that held the stream longer than the current one:
//     above its own highest, within the window, at once; or any, once
//     kStillThere has passed since it lost the stream. Either undoes a
//     move, so the wait before the next one doubles;
//   - for any other source, only once the current client has sent nothing
//     for the wait (kQuiet at first), and: above the highest and within
//     the window; or, while the stream has never settled (kSettled) and
//     carried no number of kRoamWindow or more, below kRoamWindow; or, when
//     no number is known (a session reloaded from a file that had none),
//     any.
Roam admitClient(ClientTrack& track, SockAddr* client, SockAddr* client_local,
                 const SockAddr& from, const SockAddr& local,
                 std::string_view data, SteadyTime now);

}  // namespace ferrylink
