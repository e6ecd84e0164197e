// The datagram path: client datagrams to helpers, helpers' payloads to
// clients, each side sent in batches.
#include "proxy/datapath.h"

#include <algorithm>
#include <memory>
#include <string>

#include "base/log.h"
#include "proto/ferrylink.h"
#include "proto/wire.h"
#include "proxy/roam.h"

namespace ferrylink {
namespace {

using proto::Response;

// This loop's even share of -total-rate; a limit stays a limit however
// small its share.
uint64_t loopShare(const ProxyConfig& options) {
  if (options.total_rate == 0) return 0;
  uint64_t loops = static_cast<uint64_t>(std::max(options.threads, 1));
  return std::max<uint64_t>(options.total_rate / loops, 1);
}

}  // namespace

DataPath::DataPath(const ProxyConfig& options, Counters& counters,
                   const UdpConn& listen)
    : options_(options),
      counters_(counters),
      listen_(listen),
      to_helpers_(kBatchSize, proto::kMaxDatagram),
      port_batch_(kBatchSize, 0),
      total_to_clients_(loopShare(options), SteadyTime::clock::now()) {
  to_clients_.reserve(kBatchSize);
}

Network DataPath::NetworkOf(const SockAddr& addr) const {
  return networkOf(addr, options_.rate.prefix4, options_.rate.prefix6);
}

PathEffects DataPath::FromClient(Session& s, const Packet& p,
                                 std::string_view data, SteadyTime now) {
  if (p.truncated || p.size > proto::kMaxPayload) {
    ++counters_.oversized;
    return {};
  }
  if (s.sources) return FromSource(s, p, data, now);
  // Mosh roams, but only a datagram that carries the client stream's next
  // numbers moves the session to a new source.
  PathEffects e;
  const bool first = s.client.addr.len == 0;
  const SockAddr client = s.client.addr, client_local = s.client.local;
  if (admitClient(s.track, &s.client.addr, &s.client.local, p.from, p.to, data,
                  now) == Roam::kRefused) {
    ++counters_.refused_roams;
    return e;
  }
  e.client_came = first;
  // The state file follows the client's number in steps: close enough for
  // the window after a restart, and a busy session costs no write per
  // datagram.
  e.changed = !(s.client.addr == client) || !(s.client.local == client_local) ||
              savedNumberStale(s);
  // Each client the check moves to is a new source to the helper, even one
  // the session had before.
  if (s.client.number == 0 || !(s.client.addr == client)) {
    bool reserve_moved;
    s.client.number = s.numbers.Next(&reserve_moved);
    e.changed = e.changed || reserve_moved;
  }
  // A helper that may name no source must get every datagram it got
  // before sources were named: one too long to carry its source goes
  // without it.
  SendToHelper(s.helper, s.helper_local, Response::PROXY_DATA, data,
               p.size <= proto::kMaxSourcedPayload ? s.client.number : 0);
  return e;
}

PathEffects DataPath::FromSource(Session& s, const Packet& p,
                                 std::string_view data, SteadyTime now) {
  PathEffects e;
  // Its helper needs the source of every datagram, and the secret.
  if (p.size >
      (s.keyed ? proto::kMaxKeyedPayload : proto::kMaxSourcedPayload)) {
    ++counters_.oversized;
    return e;
  }
  const uint64_t secret = s.keyed ? s.secret : 0;
  const std::optional<uint64_t> seq = clientSequence(data);
  if (s.client.addr.len > 0 && s.client.addr == p.from) {
    if (seq) advanceStream(s.track, *seq, now);
    if (!(s.client.local == p.to)) {
      s.client.local = p.to;
      e.changed = true;
    }
    e.changed = e.changed || savedNumberStale(s);
    SendToHelper(s.helper, s.helper_local, Response::PROXY_DATA, data,
                 s.client.number, secret);
    return e;
  }
  // Another source: forwarding is not trusting, so its lane only decides
  // what mosh-server gets to see, and mosh-server's answer, as the helper
  // names it, alone makes it the client.
  SourceTable& t = *s.sources;
  const Lane lane = seq && continuesStream(s.track, *seq, now) ? Lane::kEvidence
                                                               : Lane::kRest;
  Source* src = t.Find(p.from);
  const Network net = src != nullptr ? src->net : NetworkOf(p.from);
  if (!t.lane(lane).Take(net, p.size, src == nullptr, now)) {
    ++counters_.source_over_budget;
    return e;
  }
  if (src == nullptr) {
    bool reserve_moved;
    Source fresh;
    fresh.number = s.numbers.Next(&reserve_moved);
    e.changed = reserve_moved;
    if (fresh.number == 0) {  // every number was given
      ++counters_.source_over_budget;
      return e;
    }
    fresh.addr = p.from;
    fresh.net = net;
    src = &t.Add(fresh);
  } else {
    t.Heard(*src);
  }
  src->local = p.to;
  src->evidence = src->evidence || lane == Lane::kEvidence;
  if (seq && (!src->has_seq || *seq > src->seq)) {
    src->has_seq = true;
    src->seq = *seq;
  }
  SendToHelper(s.helper, s.helper_local, Response::PROXY_DATA, data,
               src->number, secret);
  return e;
}

void DataPath::NameSources(Session& s, bool keep_client, SteadyTime now) {
  s.sources = std::make_unique<SourceTable>(options_.session_rate, now);
  if (s.client.addr.len == 0) return;
  if (keep_client) {
    s.client.named = true;
    return;
  }
  // The roaming check took the first source that showed the stream's first
  // numbers, which anyone can forge: it is one source among the others now,
  // and the stream is judged afresh.
  Source old = s.client;
  old.net = NetworkOf(old.addr);
  old.evidence = true;
  if (old.number != 0) s.sources->Add(old);
  s.client = Source{};
  s.track = ClientTrack{};
}

bool DataPath::Accept(Session& s, const proto::Request& req, SteadyTime now,
                      PathEffects* effects) {
  if (s.secret == 0) {
    if (req.has_source() && !s.sources) {
      NameSources(s, true, now);
      effects->changed = true;
    }
    return true;
  }
  const bool carries = req.has_secret() && req.secret() == s.secret;
  if ((s.keyed || req.has_secret()) && !carries) {
    ++counters_.bad_secret;
    return false;
  }
  if (carries && !s.keyed) {
    s.keyed = true;
    NameSources(s, false, now);
    effects->changed = true;
  }
  return true;
}

PathEffects DataPath::FromHelper(Session& s, const proto::Request& req,
                                 SteadyTime now) {
  PathEffects e;
  // An older helper's source, at a session with a secret, is no name: the
  // roaming check keeps the choice of client.
  if (!s.sources || !req.has_source()) {
    if (req.has_message()) {
      ToClient(s, req.message(), s.client.addr, s.client.local, now);
    }
    return e;
  }
  Source* src = nullptr;
  if (s.client.addr.len > 0 && s.client.number == req.source()) {
    src = &s.client;
  } else {
    src = s.sources->Named(req.source());
    if (src == nullptr) {
      ++counters_.unknown_source;
      return e;
    }
  }
  if (!req.has_message()) return e;  // a keepalive
  if (src != &s.client) Use(s, src, now, &e);
  ToClient(s, req.message(), s.client.addr, s.client.local, now);
  return e;
}

void DataPath::Use(Session& s, Source* src, SteadyTime now,
                   PathEffects* effects) {
  effects->client_came = s.client.addr.len == 0;
  effects->changed = true;
  src->named = true;
  std::swap(s.client, *src);
  clientNamed(s.track,
              s.client.has_seq ? std::optional<uint64_t>(s.client.seq)
                               : std::nullopt,
              now);
  // An empty slot stays one: the first client leaves nothing behind. A
  // client restored from the state file, or kept from the roaming check,
  // gets its network here.
  if (src->addr.len != 0) {
    if (src->net.family == 0) src->net = NetworkOf(src->addr);
    s.sources->Heard(*src);
  }
}

bool DataPath::MaySend(Session& s, size_t bytes, SteadyTime now) {
  if (!s.to_client) s.to_client.emplace(options_.session_rate, now);
  // The session's budget is checked first, so that one session over its
  // own rate does not use up the whole proxy's.
  return s.to_client->Take(bytes, now) && total_to_clients_.Take(bytes, now);
}

void DataPath::ToClient(Session& s, std::string_view payload,
                        const SockAddr& to, const SockAddr& from,
                        SteadyTime now) {
  if (payload.size() > proto::kMaxDatagram) {
    ++counters_.oversized;
    return;
  }
  if (to.len == 0) {
    ++counters_.no_client;
    return;
  }
  if (!MaySend(s, payload.size(), now)) {
    ++counters_.over_rate;
    return;
  }
  if (to_clients_.size() == kBatchSize) FlushToClients();
  to_clients_.push_back({&s, payload, to, from});
}

void DataPath::FlushToClients() {
  // One system call per port, not per datagram: each port's datagrams
  // gathered in the order they came (a handful of ports in a batch, so the
  // quadratic walk costs less than sorting would).
  const size_t n = to_clients_.size();
  to_clients_sent_.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (to_clients_sent_[i]) continue;
    Session& s = *to_clients_[i].session;
    size_t queued[kBatchSize];
    size_t count = 0;
    for (size_t j = i; j < n; ++j) {
      const ToClientEntry& e = to_clients_[j];
      if (e.session != &s) continue;
      to_clients_sent_[j] = true;
      queued[count++] = j;
      port_batch_.AddView(e.to, e.from, e.payload);
    }
    size_t sent = count;
    uint64_t bytes = 0;
    for (size_t k = 0; k < count; ++k)
      bytes += to_clients_[queued[k]].payload.size();
    s.socket.SendMany(port_batch_, [&](size_t k, const Error&) {
      --sent;
      bytes -= to_clients_[queued[k]].payload.size();
    });
    counters_.send_errors += count - sent;
    counters_.to_client += sent;
    counters_.bytes_to_client += bytes;
  }
  to_clients_.clear();
}

void DataPath::SendToHelper(const SockAddr& to, const SockAddr& from,
                            int32_t type, std::string_view message,
                            uint32_t source, uint64_t secret) {
  Response r = proto::makeResponse(type, message);
  if (source != 0) r.set_source(source);
  if (secret != 0) r.set_secret(secret);
  char header[Response::kMaxHeaderSize];
  char trailer[Response::kMaxTrailerSize];
  const size_t n = r.SerializeHeaderTo(header);
  const size_t t = r.SerializeTrailerTo(trailer);
  if (n + message.size() + t > proto::kMaxDatagram) {
    abortWith("response of " + std::to_string(n + message.size() + t) +
              " bytes exceeds the helper's buffer");
  }
  if (to_helpers_.full()) FlushToHelpers();
  to_helpers_.Add(to, from, std::string_view(header, n), message,
                  std::string_view(trailer, t), type);
  to_helper_bytes_.push_back(message.size());
}

void DataPath::FlushToHelpers() {
  size_t failed = 0;
  size_t data = 0;
  for (size_t i = 0; i < to_helpers_.size(); ++i) {
    if (to_helpers_.tag(i) == Response::PROXY_DATA) ++data;
  }
  uint64_t bytes = 0;
  for (size_t i = 0; i < to_helpers_.size(); ++i) {
    if (to_helpers_.tag(i) == Response::PROXY_DATA)
      bytes += to_helper_bytes_[i];
  }
  listen_.SendMany(to_helpers_, [&](size_t i, const Error&) {
    ++failed;
    if (to_helpers_.tag(i) != Response::PROXY_DATA) return;
    --data;
    bytes -= to_helper_bytes_[i];
  });
  to_helper_bytes_.clear();
  counters_.send_errors += failed;
  counters_.to_helper += data;
  counters_.bytes_to_helper += bytes;
}

}  // namespace ferrylink
