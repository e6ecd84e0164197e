// The two datagram relays between mosh-server and the proxy server:
// handleProtoSocket carries proxy -> mosh-server, handleRawSocket the way back.
// Each takes every datagram already waiting on its socket with one call and
// sends them on with one call, each still one datagram, in the order they came.
#include <optional>
#include <string>

#include "base/log.h"
#include "helper.h"

namespace ferrylink {
namespace {

// The most datagrams a relay takes from its socket with one call. Each
// relay makes its batches, of kMaxDatagram bytes a datagram, once when it
// starts and reuses them.
constexpr size_t kRelayBatch = 16;

// Sends what `out` holds; a datagram that cannot be sent ends the process
// there, so none after it goes out.
void flushOrDie(const UdpConn& socket, SendBatch& out) {
  socket.SendMany(out, [](size_t, const Error& e) {
    fatal("socket write error: " + e.text());
  });
}

// The payload of a PROXY_DATA response (a view into `datagram`), or nullopt
// with `*problem` set to the line to log for a datagram it cannot act on.
std::optional<std::string_view> proxyPayload(std::string_view datagram,
                                             const std::string& from,
                                             std::string* problem) {
  proto::Response resp;
  switch (proto::parseChecked(datagram, &resp)) {
    case proto::Check::kUndecodable:
      *problem =
          "Could not unmarshal packet from " + from + ": " + proto::kParseError;
      return std::nullopt;
    case proto::Check::kBadMagic:
      *problem = "Got invalid packet from " + from;
      return std::nullopt;
    case proto::Check::kOk:
      break;
  }
  if (resp.type() != proto::Response::PROXY_DATA) {
    *problem = "Got unexpected response type from " + from + ": " +
               proto::ResponseTypeName(resp.type());
    return std::nullopt;
  }
  return resp.message();
}

}  // namespace

void handleProtoSocket(const UdpConn& conn, const UdpConn& local,
                       std::chrono::milliseconds interval) {
  const std::string from = formatAddr(conn.remote());
  ReceiveBatch in(kRelayBatch, proto::kMaxDatagram);
  // Payloads go out from the receive batch itself.
  SendBatch out(kRelayBatch, 0);
  for (;;) {
    Result<size_t> got =
        conn.ReceiveMany(in, kRelayBatch, SteadyTime::clock::now() + interval);
    if (!got) {
      if (!got.error().timeout()) fatal("socket read error: " + got.error().text());
      // The empty keepalive also finds out when mosh-server is gone: its
      // port then refuses the datagram and a socket call fails.
      if (Result<void> s = local.Send({}); !s) {
        fatal("write error on keepalive: " + s.error().text());
      }
      continue;
    }
    for (size_t i = 0; i < *got; ++i) {
      // A datagram it cannot use is logged and dropped. Ending here instead
      // would let one forged datagram cut mosh-server off for good, and with
      // nothing sent to its port any more, nobody would notice it end. The
      // datagrams before it go out first, so the log keeps their order.
      std::string problem;
      std::optional<std::string_view> payload =
          proxyPayload(in.data(i), from, &problem);
      if (!payload) {
        flushOrDie(local, out);
        logLine(problem);
        continue;
      }
      out.AddView(SockAddr(), SockAddr(), *payload);
    }
    flushOrDie(local, out);
  }
}

void handleRawSocket(const UdpConn& local, const UdpConn& conn,
                     std::chrono::milliseconds interval) {
  const proto::Request keepalive = proto::makeRequest(proto::Request::PROXY_DATA);
  char keepalive_bytes[proto::Request::kMaxHeaderSize];
  const std::string_view keepalive_wire(keepalive_bytes,
                                        keepalive.SerializeTo(keepalive_bytes));

  proto::Request data = keepalive;
  ReceiveBatch in(kRelayBatch, proto::kMaxDatagram);
  char heads[kRelayBatch][proto::Request::kMaxHeaderSize];
  SendBatch out(kRelayBatch, 0);
  for (;;) {
    Result<size_t> got =
        local.ReceiveMany(in, kRelayBatch, SteadyTime::clock::now() + interval);
    if (!got) {
      if (!got.error().timeout()) fatal("socket read error: " + got.error().text());
      if (Result<void> s = conn.Send(keepalive_wire); !s) {
        fatal("write error on keepalive: " + s.error().text());
      }
      continue;
    }
    // Each payload goes out from its receive buffer itself, after a header.
    for (size_t i = 0; i < *got; ++i) {
      const std::string_view payload = in.data(i);
      data.set_message(payload);
      out.AddView(SockAddr(), SockAddr(),
                  {heads[i], data.SerializeHeaderTo(heads[i])}, payload);
    }
    flushOrDie(conn, out);
  }
}

}  // namespace ferrylink
