// Session negotiation with the proxy server.
#include "helper.h"

#include "base/log.h"

namespace ferrylink {

std::string getError(std::string_view message) {
  proto::ErrorResponse e;
  if (!e.ParseFromBytes(message)) return "[unparseable error]";
  return e.message();
}

Result<Helper> Helper::Start(std::string server,
                             std::chrono::milliseconds reply_timeout) {
  Result<SockAddr> addr = resolveUDP(server);
  if (!addr) {
    return Error("Could not resolve " + server + ": " + addr.error().text());
  }
  Result<UdpConn> dialed = UdpConn::Dial(*addr);
  if (!dialed) {
    return Error("Could not dial " + formatAddr(*addr) + ": " +
                 dialed.error().text());
  }
  Helper h;
  h.Server = std::move(server);
  h.conn = std::move(*dialed);
  const UdpConn& conn = h.conn;

  const proto::Request req = proto::makeRequest(proto::Request::NEW_SESSION);
  char out[proto::Request::kMaxHeaderSize];
  size_t n = req.SerializeTo(out);

  const std::string failure = "Failure getting response from server: ";
  if (Result<void> sent = conn.Send({out, n}); !sent) {
    return Error(failure + sent.error().text());
  }
  // A fresh buffer: the session's views must outlive the relays' buffers.
  char buf[proto::kMaxDatagram];
  Result<size_t> got =
      conn.Receive(buf, sizeof buf, SteadyTime::clock::now() + reply_timeout);
  if (!got) {
    if (got.error().timeout()) {
      long long ms = reply_timeout.count();
      std::string wait = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s"
                                        : std::to_string(ms) + "ms";
      return Error(failure + "no reply from " + formatAddr(conn.remote()) +
                   " within " + wait);
    }
    return Error(failure + got.error().text());
  }

  proto::Response resp;
  switch (proto::parseChecked({buf, *got}, &resp)) {
    case proto::Check::kUndecodable:
      return Error(std::string("Unparseable response from server: ") + proto::kParseError);
    case proto::Check::kBadMagic:
      return Error("Got invalid packet from server.");
    case proto::Check::kOk:
      break;
  }
  switch (resp.type()) {
    case proto::Response::ERROR:
      return Error("Got an error from the server: " + getError(resp.message()));
    case proto::Response::NEW_SESSION:
      if (!h.session.ParseFromBytes(resp.message())) {
        return Error(std::string("Unparseable NewSessionResponse from server: ") +
                     proto::kParseError);
      }
      return h;
    default:
      return Error("Got unexpected response type from server: " +
                   proto::ResponseTypeName(resp.type()));
  }
}

}  // namespace ferrylink
