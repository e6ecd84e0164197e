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

}  // namespace

std::optional<uint64_t> clientSequence(std::string_view data) {
  if (data.size() < kNonceSize) return std::nullopt;
  uint64_t nonce = 0;
  for (size_t i = 0; i < kNonceSize; ++i) {
    nonce = nonce << 8 | static_cast<uint8_t>(data[i]);
  }
  if (nonce >> 63 != 0) return std::nullopt;  // server to client
  return nonce;
}

// The past client at `from`, or nullptr.
PastClient* findPast(ClientTrack& track, const SockAddr& from) {
  for (PastClient& p : track.past) {
    if (p.addr.len > 0 && p.addr == from) return &p;
  }
  return nullptr;
}

// Whether a source that is neither the current client nor a past one may
// take the session with `seq`.
bool newSourcePasses(const ClientTrack& track, const SockAddr& client,
                     uint64_t seq, SteadyTime now) {
  if (client.len == 0) return seq < kRoamWindow;
  if (!track.known) return true;
  if (track.new_source_moved &&
      now - *track.new_source_moved < kNewSourceInterval) {
    return false;
  }
  if (track.highest < kRoamWindow) {
    return seq <= track.highest + window(track.advanced, now);
  }
  return ahead(seq, track.highest, track.advanced, now);
}

Roam admitClient(ClientTrack& track, SockAddr* client, SockAddr* client_local,
                 const SockAddr& from, const SockAddr& local,
                 std::string_view data, SteadyTime now) {
  std::optional<uint64_t> seq = clientSequence(data);
  if (client->len > 0 && from == *client) {
    *client_local = local;
    if (seq &&
        (!track.known || ahead(*seq, track.highest, track.advanced, now))) {
      track.known = true;
      track.highest = *seq;
      track.advanced = now;
    }
    return Roam::kCurrent;
  }
  if (!seq) return Roam::kRefused;

  PastClient* back = findPast(track, from);
  bool pass = back != nullptr ? back->unknown || ahead(*seq, back->highest,
                                                       back->advanced, now)
                              : newSourcePasses(track, *client, *seq, now);
  if (!pass) return Roam::kRefused;

  if (back == nullptr) {
    if (client->len > 0 && track.known) track.new_source_moved = now;
    back = &track.past.back();  // the oldest is forgotten
  }
  // The one coming back (or the oldest) leaves the list, and the client
  // moved away from goes first.
  std::rotate(track.past.begin(), back, back + 1);
  track.past.front() = client->len > 0
                           ? PastClient{*client, *client_local, track.highest,
                                        track.advanced, !track.known}
                           : PastClient{};
  *client = from;
  *client_local = local;
  track.known = true;
  track.highest = *seq;
  track.advanced = now;
  return Roam::kMoved;
}

}  // namespace ferrylink
