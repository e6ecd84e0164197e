// Session negotiation with the proxy server.
#include "helper.h"

#include "base/log.h"
#include "base/quote.h"

namespace ferrylink {
namespace {

// Whether the caller can take `host` as one word of the "MOSH IP" line:
// printable ASCII, no space. A newline would end that line and let the
// reply write a "MOSH CONNECT" line with a key of its own; a space, a tab
// or a carriage return splits or ends the word; an escape sequence would
// reach the user's terminal. Bytes above ASCII are refused too: every host
// the caller can use is ASCII (an address, a DNS name, an international
// name in its ASCII form), and a non-ASCII byte can be a terminal control
// (0x9b is CSI), or white space in some readings of the line. Empty is
// allowed: a reply without client_addr gives an empty host.
bool isOneWord(std::string_view host) {
  // Controls and space are 0x00-0x20, DEL is 0x7f.
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> sessionSecret(
    const proto::NewSessionResponse& session) {
  if (!session.has_secret()) return std::nullopt;
  return session.secret();
}

bool carriesSecret(const proto::Response& resp,
                   const std::optional<uint64_t>& secret) {
  return !secret || (resp.has_secret() && resp.secret() == *secret);
}

std::string getError(std::string_view message) {
  proto::ErrorResponse e;
  if (!e.ParseFromBytes(message)) return "[unparseable error]";
  return e.message();
}

Result<Helper> Helper::Start(std::string server,
                             std::chrono::milliseconds reply_timeout) {
  // Every error leaves through here, with its step as the code.
  auto fail = [](StartFailure why, std::string text) {
    return Error(std::move(text), static_cast<int>(why));
  };
  Result<SockAddr> addr = resolveUDP(server);
  if (!addr) {
    return fail(StartFailure::kResolve,
                "Could not resolve " + server + ": " + addr.error().text());
  }
  Result<UdpConn> dialed = UdpConn::Dial(*addr);
  if (!dialed) {
    return fail(StartFailure::kDial, "Could not dial " + formatAddr(*addr) +
                                         ": " + dialed.error().text());
  }
  Helper h;
  h.Server = std::move(server);
  h.conn = std::move(*dialed);
  const UdpConn& conn = h.conn;

  const proto::Request req = proto::makeRequest(proto::Request::NEW_SESSION);
  char out[proto::Request::kMaxHeaderSize];
  size_t n = req.SerializeTo(out);

  const std::string failed = "Failure getting response from server: ";
  if (Result<void> sent = conn.Send({out, n}); !sent) {
    return fail(StartFailure::kSocket, failed + sent.error().text());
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
      return fail(StartFailure::kNoReply, failed + "no reply from " +
                                              formatAddr(conn.remote()) +
                                              " within " + wait);
    }
    return fail(StartFailure::kSocket, failed + got.error().text());
  }

  proto::Response resp;
  switch (proto::parseChecked({buf, *got}, &resp)) {
    case proto::Check::kUndecodable:
      return fail(StartFailure::kBadReply,
                  std::string("Unparseable response from server: ") +
                      proto::kParseError);
    case proto::Check::kBadMagic:
      return fail(StartFailure::kBadReply, "Got invalid packet from server.");
    case proto::Check::kOk:
      break;
  }
  switch (resp.type()) {
    case proto::Response::ERROR:
      // Quoted when it holds a control character: the caller (the mosh
      // wrapper) reads our standard error with the connect lines, so a
      // line of the proxy's choosing must not reach it.
      return fail(StartFailure::kError,
                  "Got an error from the server: " +
                      quoteControls(getError(resp.message())));
    case proto::Response::NEW_SESSION:
      if (!h.session.ParseFromBytes(resp.message())) {
        return fail(
            StartFailure::kBadReply,
            std::string("Unparseable NewSessionResponse from server: ") +
                proto::kParseError);
      }
      if (!isOneWord(h.session.client_addr().host())) {
        return fail(StartFailure::kBadClientAddr,
                    "Got invalid client address from server: " +
                        quote(h.session.client_addr().host()));
      }
      return h;
    default:
      return fail(StartFailure::kBadReply,
                  "Got unexpected response type from server: " +
                      proto::ResponseTypeName(resp.type()));
  }
}

}  // namespace ferrylink
