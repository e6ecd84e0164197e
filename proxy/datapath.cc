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
                   const UdpConn& listen, Hooks hooks)
    : options_(options),
      counters_(counters),
      listen_(listen),
      hooks_(std::move(hooks)),
      to_helpers_(kBatchSize, proto::kMaxDatagram),
      port_batch_(kBatchSize, 0),
      total_to_clients_(loopShare(options), SteadyTime::clock::now()) {
  to_clients_.reserve(kBatchSize);
}

void DataPath::FromClient(Session& s, const Packet& p, std::string_view data,
                          SteadyTime now) {
  if (p.truncated || p.size > proto::kMaxPayload) {
    ++counters_.oversized;
    return;
  }
  if (s.sources) {
    // Its helper needs the source of every datagram.
    if (p.size > proto::kMaxSourcedPayload) {
      ++counters_.oversized;
      return;
    }
    FromSource(s, p, data, now);
    return;
  }
  // Mosh roams, but only a datagram that carries the client stream's next
  // numbers moves the session to a new source.
  const bool first = s.client.len == 0;
  const SockAddr client = s.client, client_local = s.client_local;
  if (admitClient(s.track, &s.client, &s.client_local, p.from, p.to, data,
                  now) == Roam::kRefused) {
    ++counters_.refused_roams;
    return;
  }
  if (first) hooks_.client_came(s);
  // The state file follows the client's number in steps: close enough for
  // the window after a restart, and a busy session costs no write per
  // datagram.
  bool changed = !(s.client == client) || !(s.client_local == client_local) ||
                 savedNumberStale(s);
  // Each client the check moves to is a new source to the helper, even one
  // the session had before.
  if (s.client_source == 0 || !(s.client == client)) {
    bool reserve_moved;
    s.client_source = s.numbers.Next(&reserve_moved);
    changed = changed || reserve_moved;
  }
  if (changed) hooks_.changed(s);
  // A helper that may name no source must get every datagram it got
  // before sources were named: one too long to carry its source goes
  // without it.
  SendToHelper(s.helper, s.helper_local, Response::PROXY_DATA, data,
               p.size <= proto::kMaxSourcedPayload ? s.client_source : 0);
}

void DataPath::FromSource(Session& s, const Packet& p, std::string_view data,
                          SteadyTime now) {
  SourceTable& t = *s.sources;
  Source* src = t.Find(p.from);
  const bool in_use = src != nullptr && src == t.in_use();
  if (!in_use && !t.Spend(now)) {
    ++counters_.source_over_budget;
    return;
  }
  if (src == nullptr) {
    bool reserve_moved;
    const uint32_t number = s.numbers.Next(&reserve_moved);
    if (reserve_moved) hooks_.changed(s);
    if (number == 0) {  // every number was given
      ++counters_.source_over_budget;
      return;
    }
    src = &t.Add(p.from, p.to, number);
  }
  t.Heard(*src);
  if (!(src->local == p.to)) {
    src->local = p.to;
    if (in_use) Use(s, *src);
  }
  SendToHelper(s.helper, s.helper_local, Response::PROXY_DATA, data,
               src->number);
}

void DataPath::FromHelper(Session& s, const proto::Request& req,
                          SteadyTime now) {
  if (req.has_source() && !s.sources) {
    // A helper that names sources leaves the choice of client to
    // mosh-server: the roaming check's client is the source in use until
    // the helper names another.
    s.sources = std::make_unique<SourceTable>(now);
    if (s.client.len > 0 && s.client_source != 0) {
      s.sources->Use(s.sources->Add(s.client, s.client_local, s.client_source));
    }
    hooks_.changed(s);
  }
  if (!req.has_source()) {
    if (req.has_message()) {
      ToClient(s, req.message(), s.client, s.client_local);
    }
    return;
  }
  Source* src = s.sources->Named(req.source());
  if (src == nullptr) {
    ++counters_.unknown_source;
    return;
  }
  if (!req.has_message()) return;  // a keepalive
  Use(s, *src);
  ToClient(s, req.message(), src->addr, src->local);
}

void DataPath::Use(Session& s, Source& src) {
  s.sources->Use(src);
  if (s.client_source == src.number && s.client == src.addr &&
      s.client_local == src.local)
    return;
  const bool first = s.client.len == 0;
  s.client = src.addr;
  s.client_local = src.local;
  s.client_source = src.number;
  if (first) hooks_.client_came(s);
  hooks_.changed(s);
}

bool DataPath::MaySend(Session& s, size_t bytes) {
  const SteadyTime now = SteadyTime::clock::now();
  if (!s.to_client) s.to_client.emplace(options_.session_rate, now);
  // The session's budget is checked first, so that one session over its
  // own rate does not use up the whole proxy's.
  return s.to_client->Take(bytes, now) && total_to_clients_.Take(bytes, now);
}

void DataPath::ToClient(Session& s, std::string_view payload,
                        const SockAddr& to, const SockAddr& from) {
  if (payload.size() > proto::kMaxDatagram) {
    ++counters_.oversized;
    return;
  }
  if (to.len == 0) {
    ++counters_.no_client;
    return;
  }
  if (!hooks_.open_port(s)) return;  // the session is closed
  if (!MaySend(s, payload.size())) {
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
                            uint32_t source) {
  Response r = proto::makeResponse(type, message);
  if (source != 0) r.set_source(source);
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
