// The datagram path of one loop: a client's datagram judged by the roaming
// check, or by its source's lane once the helper names sources, and queued
// for its helper with its source's number; a helper's request checked for
// its session's secret, its payload against the limits and queued for the
// client source it names, or the session's client; and the batches that
// send them. It returns what changed and lets the loop act on it.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What a datagram changed of its session that the loop acts on.
struct PathEffects {
  bool client_came = false;  // the session's first client
  bool changed = false;      // what the state file records of it
};

class DataPath {
 public:
  // Sends to helpers on `listen`, counts in `counters`; both outlive it.
  DataPath(const ProxyConfig& options, Counters& counters,
           const UdpConn& listen);

  // A datagram `data` that came to `s`'s client port, queued for the
  // helper with the number of its source. Until the helper names sources
  // only the roaming check's client gets through. After that the client's
  // datagrams always do, and those of other sources through their lane
  // (Lane), within its budget and their network's share of it.
  PathEffects FromClient(Session& s, const Packet& p, std::string_view data,
                         SteadyTime now);
  // Whether `req`, a PROXY_DATA request from `s`'s helper's address, is the
  // helper's own, and which rule the session follows from then on. A
  // session that has a secret counts, once a request carried it, only
  // requests that carry it; the first one switches the session to the
  // helper's choice of client, for good, with no client until the helper
  // names one with mosh-server's data. Until then a request without the
  // secret is an older helper's, and any `source` it names is ignored. A
  // session without a secret (restored from a file that had none) switches
  // at the first request that names a source, its client then the one in
  // use. A request it refuses changes nothing and keeps nothing alive.
  bool Accept(Session& s, const proto::Request& req, SteadyTime now,
              PathEffects* effects);
  // A PROXY_DATA request that Accept took from `s`'s helper, at `now`. A
  // payload naming a source goes to that source and makes it the client;
  // one without goes to the session's client; a keepalive sends nothing.
  // Naming a source the session does not hold sends nothing and counts
  // unknown_source. The session's port must be open.
  PathEffects FromHelper(Session& s, const proto::Request& req, SteadyTime now);
  // The queue FromHelper filled goes out after the batch that brought it,
  // with one sendmmsg per port, while the payloads still sit in the
  // receive batch.
  void FlushToClients();

  // Queues one response to the helper at `to`, from the local address
  // `from`, naming client source `source` and carrying `secret` unless
  // each is 0; FlushToHelpers sends the queue with one system call.
  void SendToHelper(const SockAddr& to, const SockAddr& from, int32_t type,
                    std::string_view message, uint32_t source = 0,
                    uint64_t secret = 0);
  void FlushToHelpers();

 private:
  // FromClient for a session whose helper names sources.
  PathEffects FromSource(Session& s, const Packet& p, std::string_view data,
                         SteadyTime now);
  // The session's sources from now on are the helper's to name; the
  // roaming check's client stays the client when `keep_client`, and is one
  // source among the others when not.
  void NameSources(Session& s, bool keep_client, SteadyTime now);
  // Makes `*src`, one of the table's, the session's client; the client
  // before it takes its place in the table.
  void Use(Session& s, Source* src, SteadyTime now, PathEffects* effects);
  // The network a client source's share is counted by.
  Network NetworkOf(const SockAddr& addr) const;
  // Checks a payload and queues it for `to`, from `from`, on `s`'s port.
  void ToClient(Session& s, std::string_view payload, const SockAddr& to,
                const SockAddr& from, SteadyTime now);
  // Whether `bytes` more may go to `s`'s client at `now`, within
  // -session-rate and this loop's share of -total-rate; when they may,
  // they are counted.
  bool MaySend(Session& s, size_t bytes, SteadyTime now);

  const ProxyConfig& options_;
  Counters& counters_;
  const UdpConn& listen_;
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
