// Helper: one relay session. Start negotiates it with the proxy server;
// RunMoshServer launches mosh-server and hands the session to the relays.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/udp.h"
#include "proto/ferrylink.h"
#include "proto/wire.h"

namespace ferrylink {

// How long Start waits for the proxy server's one reply. The request is
// never resent, so a lost datagram ends the wait here.
inline constexpr auto kReplyTimeout = std::chrono::seconds(10);
// A relay that received nothing for this long sends a keepalive.
inline constexpr auto kKeepaliveInterval = std::chrono::seconds(10);
// How long RunMoshServer waits for mosh-server's connect line, and then for
// the launching process to exit.
inline constexpr auto kLaunchTimeout = std::chrono::seconds(60);
// The program RunMoshServer starts, and the locale it asks it for.
inline constexpr std::string_view kServerProgram = "mosh-server";
inline constexpr std::string_view kServerLocale = "en_US.UTF-8";

// Which step stopped Start: the code() of every error it returns, for a
// caller that explains failures (ferrylink-check). The text says the rest.
enum class StartFailure {
  kResolve = 1,  // "Could not resolve"
  kDial,         // "Could not dial"
  kNoReply,      // nothing came back within the reply timeout
  kSocket,       // the send or the receive failed ("connection refused")
  kError,        // the proxy answered ERROR
  kBadReply,     // an answer that is no proxy's reply to NEW_SESSION
  kBadClientAddr,  // a client address the "MOSH IP" line cannot carry
};

// One negotiated session. Only Start makes one, so a Helper always holds
// the proxy's answer and the socket it came on.
struct Helper {
  std::string Server;                  // "host:port" of the proxy
  proto::NewSessionResponse session;   // the proxy's answer
  UdpConn conn;                        // to the proxy; the relays use it
  // Set in the detached child, which ignores SIGHUP: mosh-server gets the
  // default action back, so the user's shell sees normal signals.
  bool default_sighup_for_server = false;

  // Resolves `server`, connects conn, sends the NEW_SESSION request and
  // reads the reply into session. Main thread only, before any relay runs.
  // Error texts: "Could not resolve %v: %v", "Could not dial %v: %v",
  // "Failure getting response from server: %s", "Unparseable response from
  // server: %s", "Got invalid packet from server.", "Got an error from the
  // server: %s", "Unparseable NewSessionResponse from server: %s", "Got
  // unexpected response type from server: %s", "Got invalid client address
  // from server: %q" (a host that is not one word of printable ASCII, which
  // the "MOSH IP" line could not carry). Every error's code() is the
  // StartFailure of the step that failed.
  static Result<Helper> Start(
      std::string server,
      std::chrono::milliseconds reply_timeout = kReplyTimeout);

  // Launches mosh-server and prints the two connection lines. After a
  // successful handoff it never returns, so the relays' sockets live on;
  // it returns only the error that stopped it.
  [[nodiscard]] Error RunMoshServer();
};

// Whether `line` (without its "\n") is mosh-server's connect line; if so
// stores its 22-character key. The port it names is not used.
bool matchConnectLine(std::string_view line, std::string* key);

// Binds a UDP socket to "localhost:0", reads the port the system chose and
// closes the socket again.
Result<uint16_t> getFreeUDPPort();

// The relays. Each socket is read by one of them and written by the other,
// so no lock is needed. They end the process through fatal() on any socket
// failure and never return. `interval` is kKeepaliveInterval outside of
// tests.
//
// Proxy server -> mosh-server: reads PROXY_DATA responses on conn and sends
// their payloads on the local socket; an empty datagram after each quiet
// interval. Logs and drops a datagram it cannot act on. Started once
// mosh-server's connect line is seen.
void handleProtoSocket(const UdpConn& conn, const UdpConn& local,
                       std::chrono::milliseconds interval = kKeepaliveInterval);
// mosh-server -> proxy server: reads mosh-server's datagrams on the local
// socket and sends each as a PROXY_DATA request on conn; a keepalive request
// after each quiet interval. Started before mosh-server is launched.
void handleRawSocket(const UdpConn& local, const UdpConn& conn,
                     std::chrono::milliseconds interval = kKeepaliveInterval);

// The text of an ERROR response's message: its ErrorResponse's message, or
// "[unparseable error]".
std::string getError(std::string_view message);

}  // namespace ferrylink
