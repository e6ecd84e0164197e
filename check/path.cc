// The proxy's steps: the session request, then probes that play a Mosh
// client from this host and answer it from the session's helper socket.
// Nothing is sent anywhere but to the -server address and to the client
// address the proxy gave: both sockets are connected to one of them.
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "check/check.h"
#include "proto/wire.h"

namespace ferrylink::check {
namespace {

constexpr uint64_t kServerToClient = uint64_t{1} << 63;
// A socket that poll found readable is read with this bound: it returns at
// once, and a reading of its expiry would be a spurious wakeup.
constexpr auto kReadableWait = std::chrono::milliseconds(100);

double millis(SteadyTime::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string formatMillis(double ms) { return strprintf("%.2f ms", ms); }

const std::string kSetPublicHost =
    "set the proxy's -public-host to the address Mosh clients reach it at";

// The advice for a failed Helper::Start, by its error's code.
std::string whatToDo(const Error& e, const std::string& server) {
  switch (static_cast<StartFailure>(e.code())) {
    case StartFailure::kResolve:
      return "check the -server address (host:port, an IPv6 host in brackets) "
             "and "
             "that its name resolves here";
    case StartFailure::kDial:
      return "this host has no route to " + server + ": check its network";
    case StartFailure::kNoReply:
      return "nothing answered: a firewall drops UDP to " + server +
             ", the address is not the proxy's -listen, or the proxy does not "
             "allow this host (-allow) or limits its requests";
    case StartFailure::kSocket:
      return "nothing listens at " + server +
             ": check the address and port, that ferrylink-proxy runs there, "
             "and "
             "that no firewall rejects UDP to it";
    case StartFailure::kError:
      return "the proxy refused the session for the reason it gives";
    case StartFailure::kBadReply:
      return "something answers at " + server +
             ", but it is not ferrylink-proxy: check the port";
    case StartFailure::kBadClientAddr:
      return kSetPublicHost;
  }
  return "";
}

// A probe datagram: `nonce` (direction bit and sequence number) in 8 bytes
// as Mosh's datagrams start, then filler.
std::string probeDatagram(uint64_t nonce) {
  std::string out(kProbeSize, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(nonce >> (56 - 8 * i));
  for (size_t i = 8; i < out.size(); ++i)
    out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// The nonce of a probe datagram, or nullopt for anything else.
std::optional<uint64_t> nonceOf(std::string_view d) {
  if (d.size() != kProbeSize) return std::nullopt;
  uint64_t nonce = 0;
  for (int i = 0; i < 8; ++i) nonce = nonce << 8 | static_cast<uint8_t>(d[i]);
  return nonce;
}

// The probes' state while they are out.
struct Flight {
  uint64_t first;
  std::vector<SteadyTime> sent_at;
  std::vector<bool> at_helper, back;
  ProbeResult result;

  // The index of `nonce` with direction `dir`, or -1.
  int index(std::optional<uint64_t> nonce, uint64_t dir) const {
    if (!nonce || (*nonce & kServerToClient) != dir) return -1;
    uint64_t seq = *nonce & ~kServerToClient;
    if (seq < first || seq - first >= sent_at.size()) return -1;
    return static_cast<int>(seq - first);
  }
  void Failed(const Error& e) {
    if (result.error.empty()) result.error = e.text();
  }
};

// Takes what waits on the helper socket and answers each probe in it as
// mosh-server would, through the proxy, with the session's secret as the
// relays carry it; a response without that secret is not the session's.
void answerAtHelper(const UdpConn& helper,
                    const std::optional<uint64_t>& secret, Flight& f) {
  char buf[proto::kMaxDatagram];
  Result<size_t> got =
      helper.Receive(buf, sizeof buf, SteadyTime::clock::now() + kReadableWait);
  if (!got) {
    if (!got.error().timeout()) f.Failed(got.error());
    return;
  }
  proto::Response resp;
  if (proto::parseChecked({buf, *got}, &resp) != proto::Check::kOk ||
      resp.type() != proto::Response::PROXY_DATA ||
      !carriesSecret(resp, secret)) {
    return;
  }
  int i = f.index(nonceOf(resp.message()), 0);
  if (i < 0 || f.at_helper[i]) return;
  f.at_helper[i] = true;
  ++f.result.at_helper;
  const std::string answer = probeDatagram(kServerToClient | (f.first + i));
  proto::Request req = proto::makeRequest(proto::Request::PROXY_DATA, answer);
  // With a secret the proxy follows the source the answer names, as
  // mosh-server's answer on that source's socket would.
  if (secret) {
    req.set_secret(*secret);
    if (resp.has_source()) req.set_source(resp.source());
  }
  char wire[proto::Request::kMaxHeaderSize + kProbeSize +
            proto::Request::kMaxTrailerSize];
  if (Result<void> s = helper.Send({wire, req.SerializeTo(wire)}); !s) {
    f.Failed(s.error());
  }
}

void takeAnswer(const UdpConn& client, Flight& f) {
  char buf[proto::kMaxDatagram];
  Result<size_t> got =
      client.Receive(buf, sizeof buf, SteadyTime::clock::now() + kReadableWait);
  if (!got) {
    if (!got.error().timeout()) f.Failed(got.error());
    return;
  }
  int i = f.index(nonceOf({buf, *got}), kServerToClient);
  if (i < 0 || f.back[i]) return;
  f.back[i] = true;
  ++f.result.back;
  f.result.rtt_ms.push_back(millis(SteadyTime::clock::now() - f.sent_at[i]));
}

}  // namespace

Result<void> announce(const Helper& helper) {
  const std::optional<uint64_t> secret = sessionSecret(helper.session);
  if (!secret) return {};
  proto::Request r = proto::makeRequest(proto::Request::PROXY_DATA);
  r.set_secret(*secret);
  char wire[proto::Request::kMaxHeaderSize + proto::Request::kMaxTrailerSize];
  return helper.conn.Send({wire, r.SerializeTo(wire)});
}

ProbeResult probe(const UdpConn& client, const Helper& helper, uint64_t first,
                  int count, std::chrono::milliseconds interval) {
  const std::optional<uint64_t> secret = sessionSecret(helper.session);
  Flight f{first,
           std::vector<SteadyTime>(count),
           std::vector<bool>(count),
           std::vector<bool>(count),
           {}};
  const SteadyTime start = SteadyTime::clock::now();
  const SteadyTime end = start + interval * (count - 1) + kProbeTimeout;
  while (f.result.back < count) {
    const SteadyTime now = SteadyTime::clock::now();
    if (f.result.sent < count && now >= start + interval * f.result.sent) {
      f.sent_at[f.result.sent] = now;
      if (Result<void> s = client.Send(probeDatagram(first + f.result.sent));
          !s) {
        f.Failed(s.error());
      }
      ++f.result.sent;
      continue;
    }
    if (now >= end) break;
    SteadyTime wake =
        f.result.sent < count ? std::min(end, start + interval * f.result.sent)
                              : end;
    pollfd fds[2] = {{helper.conn.fd(), POLLIN, 0}, {client.fd(), POLLIN, 0}};
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    int n = retryEintr([&] { return ::poll(fds, 2, static_cast<int>(ms)); });
    if (n < 0) {
      f.Failed(Error("poll: " + errnoText(errno)));
      break;
    }
    if (fds[0].revents != 0) answerAtHelper(helper.conn, secret, f);
    if (fds[1].revents != 0) takeAnswer(client, f);
  }
  return f.result;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(
      std::ceil(p / 100 * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

namespace {

// The client address as mosh-client takes it: a numeric host and a port.
Result<SockAddr> clientAddress(const proto::Address& a) {
  const std::string text = a.host() + " port " + std::to_string(a.port());
  in6_addr scratch;
  bool numeric = ::inet_pton(AF_INET, a.host().c_str(), &scratch) == 1 ||
                 ::inet_pton(AF_INET6, a.host().c_str(), &scratch) == 1;
  if (!numeric || a.port() == 0 || a.port() > 65535) {
    return Error("the client address " + text +
                 " is not one mosh-client can use");
  }
  Result<SockAddr> host = resolveHost(a.host());
  if (!host) return host.error();
  return withPort(*host, static_cast<uint16_t>(a.port()));
}

}  // namespace

Step checkSession(const std::string& server, Result<Helper>* helper,
                  SockAddr* client_addr) {
  Step s("session");
  const SteadyTime start = SteadyTime::clock::now();
  *helper = Helper::Start(server, kReplyTimeout);
  const double ms = millis(SteadyTime::clock::now() - start);
  s.fields.push_back({"ms", ms});
  if (!*helper) {
    s.status = Status::kFail;
    s.found = helper->error().text() + " (after " + formatMillis(ms) + ")";
    s.fix = whatToDo(helper->error(), server);
    return s;
  }
  const proto::Address& a = (*helper)->session.client_addr();
  Result<SockAddr> client = clientAddress(a);
  if (!client) {
    s.status = Status::kFail;
    s.found = client.error().text();
    s.fix = kSetPublicHost;
    return s;
  }
  *client_addr = *client;
  s.fields.push_back({"client_addr", formatAddr(*client)});
  s.found = "client address " + formatAddr(*client) + " from " +
            formatAddr((*helper)->conn.remote()) + " in " + formatMillis(ms);
  return s;
}

}  // namespace ferrylink::check
