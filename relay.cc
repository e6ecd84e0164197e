// The two datagram relays between mosh-server and the proxy server:
// handleProtoSocket carries proxy -> mosh-server, handleRawSocket the way back.
#include <string>

#include "helper.h"
#include "base/log.h"

namespace ferrylink {

void handleProtoSocket(const UdpConn& conn, const UdpConn& local,
                       std::chrono::milliseconds interval) {
  const std::string from = formatAddr(conn.remote());
  char buf[proto::kMaxDatagram];
  for (;;) {
    Result<size_t> got = conn.Receive(buf, sizeof buf, Clock::now() + interval);
    if (!got) {
      if (!got.error().timeout()) fatal("socket read error: " + got.error().text());
      // The empty keepalive also finds out when mosh-server is gone: its
      // port then refuses the datagram and a socket call fails.
      if (Result<void> s = local.Send({}); !s) {
        fatal("write error on keepalive: " + s.error().text());
      }
      continue;
    }
    // A datagram it cannot use is logged and dropped. Ending here instead
    // would let one forged datagram cut mosh-server off for good, and with
    // nothing sent to its port any more, nobody would notice it end.
    proto::Response resp;
    switch (proto::parseChecked({buf, *got}, &resp)) {
      case proto::Check::kUndecodable:
        logLine("Could not unmarshal packet from " + from + ": " + proto::kParseError);
        continue;
      case proto::Check::kBadMagic:
        logLine("Got invalid packet from " + from);
        continue;
      case proto::Check::kOk:
        break;
    }
    if (resp.type() != proto::Response::PROXY_DATA) {
      logLine("Got unexpected response type from " + from + ": " +
              proto::ResponseTypeName(resp.type()));
      continue;
    }
    if (Result<void> s = local.Send(resp.message()); !s) {
      fatal("socket write error: " + s.error().text());
    }
  }
}

void handleRawSocket(const UdpConn& local, const UdpConn& conn,
                     std::chrono::milliseconds interval) {
  const proto::Request keepalive = proto::makeRequest(proto::Request::PROXY_DATA);
  char keepalive_bytes[proto::Request::kMaxHeaderSize];
  const std::string_view keepalive_wire(keepalive_bytes,
                                        keepalive.SerializeTo(keepalive_bytes));

  proto::Request data = keepalive;
  char head[proto::Request::kMaxHeaderSize];
  char buf[proto::kMaxDatagram];
  for (;;) {
    Result<size_t> got = local.Receive(buf, sizeof buf, Clock::now() + interval);
    if (!got) {
      if (!got.error().timeout()) fatal("socket read error: " + got.error().text());
      if (Result<void> s = conn.Send(keepalive_wire); !s) {
        fatal("write error on keepalive: " + s.error().text());
      }
      continue;
    }
    // The payload goes out from the receive buffer itself, after a header.
    data.set_message({buf, *got});
    size_t head_len = data.SerializeHeaderTo(head);
    if (Result<void> s = conn.Send({head, head_len}, {buf, *got}); !s) {
      fatal("socket write error: " + s.error().text());
    }
  }
}

}  // namespace ferrylink
