// Helper: one relay session. Start negotiates it with the proxy server;
// RunMoshServer launches mosh-server and hands the session to the relays.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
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
// With a session secret, the relay towards the proxy announces itself as it
// starts, and again after this long if it has sent nothing since, so that a
// lost announce costs about this long rather than a keepalive interval.
inline constexpr auto kAnnounceRetry = std::chrono::seconds(1);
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

// The secret the relays put in every request: the NEW_SESSION answer's, or
// none when the proxy gave none (it then gets exactly the requests of a
// proxy that knows no secret).
std::optional<uint64_t> sessionSecret(const proto::NewSessionResponse& session);
// Whether `resp` is one to act on for a session with `secret`: it carries
// that secret, or the session has none.
bool carriesSecret(const proto::Response& resp,
                   const std::optional<uint64_t>& secret);

// Whether `line` (without its "\n") is mosh-server's connect line; if so
// stores its 22-character key. The port it names is not used.
bool matchConnectLine(std::string_view line, std::string* key);

// Binds a UDP socket to "localhost:0", reads the port the system chose and
// closes the socket again.
Result<uint16_t> getFreeUDPPort();

// The relays, for the rest of the process's life; they end it through
// fatal() on a socket failure and never return.
//
// A PROXY_DATA response without a source goes to mosh-server on the local
// socket, and what mosh-server sends there goes back without one. A response
// naming a client source goes on that source's own socket towards
// mosh-server, so that mosh-server sees each source as a client address of
// its own and, checking every datagram's tag with the session key, answers
// the source of the newest authentic one; what it sends on a source's socket
// goes back naming that source.
//
// A session with a secret (the NEW_SESSION answer's) has it in every
// request the relays send, in the trailer after the source, and acts only on
// PROXY_DATA responses that carry it: anything else on conn is dropped
// before it has any effect, without a log line, without a socket for a
// source it names, and without counting as word from the proxy. A session
// without one sends the same bytes as before there were secrets, and logs
// what it drops.
//
// Threads: handleRawSocket alone reads every socket towards mosh-server
// (one epoll set) and writes conn; handleProtoSocket alone reads conn and
// writes the sockets towards mosh-server, and opens, closes and chooses the
// source sockets. The keepalive answering a new source is the one datagram
// handleProtoSocket writes on conn (datagram sockets take writes from two
// threads). RelaySockets' lock is taken only by handleRawSocket while it
// reads a source socket and by handleProtoSocket while it replaces one, so a
// descriptor is never closed under a read.
//
// Errors on conn that any datagram from anywhere can cause (an ICMP error
// quoting the helper's datagram: "connection refused", "no route to host")
// drop the datagram they met; they end the helper only once they have kept
// coming for `proxy_gone` with no good datagram from the proxy between
// (the proxy is then taken for gone), with the line of the call that met
// the last one. Errors on the sockets towards mosh-server end it at once.

// How long errors that a forged datagram could cause must keep coming on
// conn before the helper takes the proxy for gone: the proxy's own default
// session timeout, so a proxy that is really gone ends the helper about as
// soon as it would have forgotten the session.
inline constexpr auto kProxyGoneAfter = std::chrono::seconds(60);
// The most client sources with a socket of their own towards mosh-server,
// per session, as many as the proxy keeps for a session. A new source
// beyond them replaces, of those mosh-server has never sent from, the one
// opened first; when it has sent from all, the least recently used of
// them; never the one it last sent from.
inline constexpr size_t kMaxSources = 64;

// The relays' times: the quiet interval before a keepalive and the bound
// above; shorter only in tests.
struct RelayTimes {
  std::chrono::milliseconds interval = kKeepaliveInterval;
  std::chrono::milliseconds proxy_gone = kProxyGoneAfter;
};

class RelaySockets;

// Opens the relays' shared state around `local`, the socket towards
// mosh-server that RunMoshServer connected; source sockets are connected to
// the same address. `secret` is sessionSecret's. Errors read "epoll_create1:
// <reason>" or "epoll_ctl: <reason>".
Result<std::shared_ptr<RelaySockets>> openRelaySockets(
    UdpConn local, RelayTimes times = {},
    std::optional<uint64_t> secret = std::nullopt);

// Proxy server -> mosh-server: reads PROXY_DATA responses on conn and sends
// their payloads towards mosh-server; an empty datagram after each quiet
// interval, on the socket mosh-server last sent from. Drops a datagram it
// cannot act on, and logs it when the session has no secret. Started once
// mosh-server's connect line is seen.
void handleProtoSocket(const UdpConn& conn, RelaySockets& local);
// mosh-server -> proxy server: reads mosh-server's datagrams on every socket
// towards it and sends each as a PROXY_DATA request on conn; a keepalive
// request after each quiet interval. With a session secret, every request
// carries it, and a keepalive announces the helper as soon as it starts
// (again after kAnnounceRetry if nothing went to the proxy meanwhile).
// Started before mosh-server is launched.
void handleRawSocket(RelaySockets& local, const UdpConn& conn);

// The text of an ERROR response's message: its ErrorResponse's message, or
// "[unparseable error]".
std::string getError(std::string_view message);

}  // namespace ferrylink
