// The roaming check on the nonce of Mosh datagrams.
#include "proxy/roam.h"

namespace ferrylink {
namespace {

using Time = std::chrono::steady_clock::time_point;

// The window above `highest` for a stream last advanced at `advanced`.
uint64_t window(Time advanced, Time now) {
  auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - advanced);
  if (quiet.count() <= 0) return kRoamWindow;
  return kRoamWindow + static_cast<uint64_t>(quiet.count()) * kRoamWindowGrowth;
}

// Above `highest` and at most the window above it.
bool ahead(uint64_t seq, uint64_t highest, Time advanced, Time now) {
  return seq > highest && seq - highest <= window(advanced, now);
}

}  // namespace

std::optional<uint64_t> clientSequence(std::span<const uint8_t> data) {
  if (data.size() < kNonceSize) return std::nullopt;
  uint64_t nonce = 0;
  for (size_t i = 0; i < kNonceSize; ++i) nonce = nonce << 8 | data[i];
  if (nonce >> 63 != 0) return std::nullopt;  // server to client
  return nonce;
}

Roam admitClient(ClientTrack& track, SockAddr* client, SockAddr* client_local,
                 const SockAddr& from, const SockAddr& local,
                 std::span<const uint8_t> data, Time now) {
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

  bool pass;
  if (client->len == 0) {
    pass = *seq < kRoamWindow;
  } else if (!track.known) {
    pass = true;
  } else if (track.previous.len > 0 && from == track.previous) {
    pass = track.previous_unknown ||
           ahead(*seq, track.previous_highest, track.previous_advanced, now);
  } else if (track.highest < kRoamWindow) {
    pass = *seq <= track.highest + window(track.advanced, now);
  } else {
    pass = ahead(*seq, track.highest, track.advanced, now);
  }
  if (!pass) return Roam::kRefused;

  if (client->len > 0) {
    track.previous = *client;
    track.previous_local = *client_local;
    track.previous_highest = track.highest;
    track.previous_advanced = track.advanced;
    track.previous_unknown = !track.known;
  }
  *client = from;
  *client_local = local;
  track.known = true;
  track.highest = *seq;
  track.advanced = now;
  return Roam::kMoved;
}

}  // namespace ferrylink
