// The datagram path of one loop: a client's datagram judged by the roaming
// check and queued for its helper, a helper's payload checked against the
// limits and queued for its client, and the batches that send them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/udp.h"
#include "proxy/config.h"
#include "proxy/counters.h"
#include "proxy/rate.h"
#include "proxy/sessions.h"

namespace ferrylink {

// Datagrams read with one system call from the listening socket, and in
// all from the client ports between two such reads; sent to helpers with
// one system call.
inline constexpr size_t kBatchSize = 64;

class DataPath {
 public:
  // What the path asks of the loop that owns the sessions.
  struct Hooks {
    // Opens the port of a restored session that still waits for it;
    // false when it could not, and the session is closed.
    std::function<bool(Session&)> open_port;
    // The first client datagram reached the session.
    std::function<void(Session&)> client_came;
    // What the state file records of the session changed.
    std::function<void(Session&)> changed;
  };

  // Sends to helpers on `listen`, counts in `counters`; both outlive it.
  DataPath(const ProxyConfig& options, Counters& counters,
           const UdpConn& listen, Hooks hooks);

  // A datagram `data` that came to `s`'s client port: judged by the
  // roaming check and, when it passes, queued for the helper.
  void FromClient(Session& s, const Packet& p, std::string_view data,
                  SteadyTime now);
  // Checks a helper's payload and queues it for the session's client; the
  // queue goes out after the batch that brought it, with one sendmmsg per
  // port (FlushToClients), while the payloads still sit in the receive
  // batch.
  void ToClient(Session& s, std::string_view payload);
  void FlushToClients();

  // Queues one response to the helper at `to`, from the local address
  // `from`; FlushToHelpers sends the queue with one system call.
  void SendToHelper(const SockAddr& to, const SockAddr& from, int32_t type,
                    std::string_view message);
  void FlushToHelpers();

 private:
  // Whether `bytes` more may go to `s`'s client now, within -session-rate
  // and this loop's share of -total-rate; when they may, they are counted.
  bool MaySend(Session& s, size_t bytes);

  const ProxyConfig& options_;
  Counters& counters_;
  const UdpConn& listen_;
  Hooks hooks_;
  SendBatch to_helpers_;                 // flushed after every turn
  std::vector<size_t> to_helper_bytes_;  // each queued datagram's payload
  // Payloads from helpers for their clients, in the order they came, and
  // the batch that sends one port's share of them.
  std::vector<std::pair<Session*, std::string_view>> to_clients_;
  std::vector<bool> to_clients_sent_;
  SendBatch port_batch_;
  ByteBucket total_to_clients_;
};

}  // namespace ferrylink
