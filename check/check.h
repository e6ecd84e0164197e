// ferrylink-check: the steps that find out why a session does not come up on
// this host, each a line of the report: what the helper needs here, the
// proxy's answer to a session request, and the path a Mosh client's
// datagrams take through the proxy to the helper and back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "helper.h"

namespace ferrylink::check {

enum class Status { kPass, kFail, kSkip };

// A figure of a step, for the JSON report ("p50_ms": 0.21).
struct Field {
  std::string key;
  std::variant<std::string, int64_t, double> value;
};

// One step's outcome: `found` says what it saw, `fix` (failures only) what
// to do about it.
struct Step {
  explicit Step(std::string name_, Status status_ = Status::kPass,
                std::string found_ = "", std::string fix_ = "")
      : name(std::move(name_)),
        status(status_),
        found(std::move(found_)),
        fix(std::move(fix_)) {}

  std::string name;
  Status status = Status::kPass;
  std::string found;
  std::string fix;
  std::vector<Field> fields;
};

// How long a probe may take to come back before it counts as lost.
inline constexpr auto kProbeTimeout = std::chrono::seconds(2);
// How many probes the step after the silence sends, one after the other
// while none comes back: a single lost datagram does not fail it, and a
// forgotten mapping fails every one.
inline constexpr int kSilenceTries = 3;
// A Mosh datagram's size when its user types: the probes' size.
inline constexpr size_t kProbeSize = 64;

struct Options {
  std::string server;
  int count = 10;
  std::chrono::milliseconds interval{200};
  // How long both sides stay quiet before the last probe: the helper's
  // keepalive interval, the longest a NAT must keep its mapping.
  std::chrono::milliseconds silence = kKeepaliveInterval;
};

// The host's steps: mosh-server on PATH and its version, the locale the
// helper gives it, a free UDP port on localhost.
Step checkMoshServer();
Step checkLocale();
Step checkFreePort();

// Opens a session with the proxy as the helper does (Helper::Start) and
// reports its answer; when the step passed, `*helper` holds the session and
// `*client` its client address.
Step checkSession(const std::string& server, Result<Helper>* helper,
                  SockAddr* client);

// What a run of probes found. Probe i carries client->server sequence
// number first + i; the helper side answers each with the server->client
// one of the same number.
struct ProbeResult {
  int sent = 0;
  int at_helper = 0;  // reached the helper's socket
  int back = 0;       // and its answer came back
  std::vector<double> rtt_ms;
  std::string error;  // the first socket error met, if any
};

// With a session secret, sends the keepalive that carries it, as the relays
// do when they start: from then on the proxy takes the session's sources
// from this helper alone. Once, before the first probe, so that it does not
// refresh a NAT's mapping that the silence step tests. Errors: Send's.
Result<void> announce(const Helper& helper);

// Sends `count` probes `interval` apart from `client` (connected to the
// session's client address) and answers each on the session's socket to the
// proxy as the relays would: only a response that carries the session's
// secret, when it has one, counts, and each answer carries it too. Waits
// kProbeTimeout after the last one at most.
ProbeResult probe(const UdpConn& client, const Helper& helper, uint64_t first,
                  int count, std::chrono::milliseconds interval);

// The round trips and the silence steps, on the session in `helper`.
// `client` is the session's client address.
std::vector<Step> checkPath(const Options& opts, const Helper& helper,
                            const SockAddr& client);

// Every step, in order; a step that needs an earlier one that failed is
// skipped.
std::vector<Step> runChecks(const Options& opts);

// The `p`th percentile (nearest rank) of `values`, which must not be empty.
double percentile(std::vector<double> values, double p);

// The report: one line per step ("session: ok: ..."), or one JSON object.
// A step's text that holds a control character (C1 included) is shown
// quoted, as quoteControls does, so that each step stays one line and no
// text from elsewhere steers the terminal.
std::string textReport(const std::vector<Step>& steps);
std::string jsonReport(const std::string& server,
                       const std::vector<Step>& steps);
bool allPassed(const std::vector<Step>& steps);

}  // namespace ferrylink::check
