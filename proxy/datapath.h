// The datagram path of one loop: a client's datagram judged by the roaming
// check, or by its source's budget once the helper names sources, and queued
// for its helper with its source's number; a helper's payload checked
// against the limits and queued for the client source it names, or the
// session's client; and the batches that send them.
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
#include "proto/ferrylink.h"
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

  // A datagram `data` that came to `s`'s client port, queued for the
  // helper with the number of its source. Until the helper names sources
  // only the roaming check's client gets through; after that every source
  // does, those other than the one in use within the session's budget
  // (kSourceRate).
  void FromClient(Session& s, const Packet& p, std::string_view data,
                  SteadyTime now);
  // A PROXY_DATA request from `s`'s helper, at `now`. The first one that
  // names a source switches the session, for good, to the helper's choice
  // of client. A payload naming a source goes to that source and makes it
  // the one in use; one without goes to the session's client (the one in
  // use); a keepalive sends nothing. Naming a source the session does not
  // hold sends nothing and counts unknown_source.
  void FromHelper(Session& s, const proto::Request& req, SteadyTime now);
  // The queue FromHelper filled goes out after the batch that brought it,
  // with one sendmmsg per port, while the payloads still sit in the
  // receive batch.
  void FlushToClients();

  // Queues one response to the helper at `to`, from the local address
  // `from`, naming client source `source` unless it is 0; FlushToHelpers
  // sends the queue with one system call.
  void SendToHelper(const SockAddr& to, const SockAddr& from, int32_t type,
                    std::string_view message, uint32_t source = 0);
  void FlushToHelpers();

 private:
  // FromClient for a session whose helper names sources.
  void FromSource(Session& s, const Packet& p, std::string_view data,
                  SteadyTime now);
  // Makes `src` the source in use and the session's client.
  void Use(Session& s, Source& src);
  // Checks a payload and queues it for `to`, from `from`, on `s`'s port.
  void ToClient(Session& s, std::string_view payload, const SockAddr& to,
                const SockAddr& from);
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
  struct ToClientEntry {
    Session* session;
    std::string_view payload;
    SockAddr to, from;
  };
  std::vector<ToClientEntry> to_clients_;
  std::vector<bool> to_clients_sent_;
  SendBatch port_batch_;
  ByteBucket total_to_clients_;
};

}  // namespace ferrylink
