// The roaming check on the nonce of Mosh datagrams.
#include "proxy/roam.h"

#include <algorithm>

namespace ferrylink {
namespace {

// The window above `highest` for a stream last advanced at `advanced`.
uint64_t window(SteadyTime advanced, SteadyTime now) {
  auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - advanced);
  if (quiet.count() <= 0) return kRoamWindow;
  return kRoamWindow + static_cast<uint64_t>(quiet.count()) * kRoamWindowGrowth;
}

// Above `highest` and at most the window above it.
bool ahead(uint64_t seq, uint64_t highest, SteadyTime advanced,
           SteadyTime now) {
  return seq > highest && seq - highest <= window(advanced, now);
}

// The past client at `from`, or nullptr.
PastClient* findPast(ClientTrack& track, const SockAddr& from) {
  for (PastClient& p : track.past) {
    if (p.addr.len > 0 && p.addr == from) return &p;
  }
  return nullptr;
}

// The wait before a move, halved for every kQuietDecay without a move
// being undone.
void decayQuiet(ClientTrack& track, SteadyTime now) {
  while (track.quiet > kQuiet && now - track.quiet_changed >= kQuietDecay) {
    track.quiet /= 2;
    track.quiet_changed += kQuietDecay;
  }
}

// Whether a source that may not come back at once takes the session with
// `seq`: the current client must have sent nothing for the wait.
bool movePasses(const ClientTrack& track, uint64_t seq, SteadyTime now) {
  if (now - track.heard < track.quiet) return false;
  if (!track.known) return true;
  if (!track.settled && track.highest < kRoamWindow && seq < kRoamWindow)
    return true;
  return ahead(seq, track.highest, track.advanced, now);
}

}  // namespace

void advanceStream(ClientTrack& track, uint64_t seq, SteadyTime now) {
  track.heard = now;
  if (track.known) {
    if (seq <= track.highest) return;
    const bool step = seq - track.highest <= kStreamStep;
    const bool resumed = now - track.advanced >= kQuiet &&
                         ahead(seq, track.highest, track.advanced, now);
    if (!step && !resumed) return;
  }
  const bool next = track.known && seq == track.highest + 1;
  track.run = next ? std::min(track.run + 1, kSettled) : 1;
  if (track.run >= kSettled) track.settled = true;
  track.known = true;
  track.highest = seq;
  track.advanced = now;
}

void clientNamed(ClientTrack& track, std::optional<uint64_t> seq,
                 SteadyTime now) {
  if (seq && (!track.known || *seq > track.highest)) {
    track.known = true;
    track.highest = *seq;
    track.advanced = now;
  }
  track.heard = now;
  track.since = now;
}

bool continuesStream(const ClientTrack& track, uint64_t seq, SteadyTime now) {
  if (!track.known) return seq < kRoamWindow;
  return ahead(seq, track.highest, track.advanced, now);
}

std::optional<uint64_t> clientSequence(std::string_view data) {
  if (data.size() < kNonceSize) return std::nullopt;
  uint64_t nonce = 0;
  for (size_t i = 0; i < kNonceSize; ++i) {
    nonce = nonce << 8 | static_cast<uint8_t>(data[i]);
  }
  if (nonce >> 63 != 0) return std::nullopt;  // server to client
  return nonce;
}

ClientTrack reloadedTrack(std::optional<uint64_t> highest,
                          SteadyTime::duration age, SteadyTime now,
                          SteadyTime::duration held) {
  ClientTrack t;
  t.since = now;
  t.held = std::max<SteadyTime::duration>(held, {});
  t.advanced = now;
  if (highest) {
    t.known = true;
    t.highest = *highest;
    t.advanced = now - age;
    t.run = kSettled;
    t.settled = true;
  }
  t.heard = t.advanced;
  return t;
}

SteadyTime::duration standing(const ClientTrack& track, SteadyTime now) {
  return track.held + (now - track.since);
}

Roam admitClient(ClientTrack& track, SockAddr* client, SockAddr* client_local,
                 const SockAddr& from, const SockAddr& local,
                 std::string_view data, SteadyTime now) {
  std::optional<uint64_t> seq = clientSequence(data);
  if (client->len > 0 && from == *client) {
    *client_local = local;
    if (seq) advanceStream(track, *seq, now);
    return Roam::kCurrent;
  }
  if (!seq) return Roam::kRefused;
  decayQuiet(track, now);

  PastClient* back = findPast(track, from);
  const SteadyTime::duration held_now = standing(track, now);
  // A past client that held the stream longer comes back with its own next
  // numbers, or with any once it is plainly still there.
  const bool longer = back != nullptr && back->held > held_now;
  bool undo = false;
  if (client->len == 0) {
    if (*seq >= kRoamWindow) return Roam::kRefused;
  } else if (longer && (ahead(*seq, back->highest, back->advanced, now) ||
                        now - back->left >= kStillThere)) {
    undo = true;
  } else if (!movePasses(track, *seq, now)) {
    return Roam::kRefused;
  }

  if (undo) {
    track.quiet = std::min<SteadyTime::duration>(track.quiet * 2, kMaxQuiet);
    track.quiet_changed = now;
  }
  SteadyTime::duration held{};
  if (back != nullptr) {
    held = back->held;
  } else {
    back = &track.past.front();  // the oldest of those that held it least
    for (PastClient& p : track.past) {
      if (p.held <= back->held) back = &p;
    }
  }
  // The one coming back (or the one that makes room) leaves the list, and
  // the client moved away from goes first.
  std::rotate(track.past.begin(), back, back + 1);
  track.past.front() =
      client->len > 0 ? PastClient{*client,        *client_local, track.highest,
                                   track.advanced, held_now,      now}
                      : PastClient{};
  *client = from;
  *client_local = local;
  track.known = true;
  track.highest = *seq;
  track.advanced = now;
  track.heard = now;
  track.run = 1;
  track.since = now;
  track.held = held;
  return Roam::kMoved;
}

}  // namespace ferrylink
