// The order of the steps, and what the probes' figures mean for the user.
#include <thread>

#include "base/duration.h"
#include "check/check.h"

namespace ferrylink::check {
namespace {

// Formats a figure with two decimals, e.g. 1.5 becomes "1.50 ms".
std::string ms(double v) { return strprintf("%.2f ms", v); }

// "10 of 10 came back", with where the others were lost.
std::string countText(const ProbeResult& r) {
  // With sent 10, at_helper 8 and back 6 this reads "6 of 10 came back (2 lost on the way to the
  // helper socket, 2 on the way back)".
  std::string out =
      std::to_string(r.back) + " of " + std::to_string(r.sent) + " came back";
  if (r.back < r.sent) {
    out += " (" + std::to_string(r.sent - r.at_helper) +
           " lost on the way to the helper socket, " +
           std::to_string(r.at_helper - r.back) + " on the way back)";
  }
  if (!r.error.empty()) out += "; " + r.error;
  return out;
}

// The step passes only when every datagram sent came back. A failure is sorted by where the loss
// shows: nothing reached the helper, nothing returned, or some of each.
Step roundTrips(const ProbeResult& r, const std::string& client) {
  Step s("round trips");
  s.fields = {{"sent", int64_t{r.sent}},
              {"at_helper", int64_t{r.at_helper}},
              {"back", int64_t{r.back}}};
  s.found = countText(r);
  // Percentiles are taken only when some round trip was timed, so a total loss adds no p50 or p99
  // fields.
  if (!r.rtt_ms.empty()) {
    double p50 = percentile(r.rtt_ms, 50), p99 = percentile(r.rtt_ms, 99);
    s.fields.push_back({"p50_ms", p50});
    s.fields.push_back({"p99_ms", p99});
    s.found += ", p50 " + ms(p50) + ", p99 " + ms(p99);
  }
  if (r.back == r.sent) return s;
  s.status = Status::kFail;
  // No datagram reached the helper, so the outward path is blocked.
  if (r.at_helper == 0) {
    s.fix =
        "nothing sent to " + client +
        " reached the helper socket: a firewall blocks the proxy's client "
        "ports (-ports), or its -public-host is not an address that reaches it";
  } else if (r.back == 0) {
    s.fix = "the proxy relays to the helper, but its answers from " + client +
            " never arrive here: a firewall drops datagrams from the proxy's "
            "client ports";
  } else {
    s.fix =
        "the network between this host and the proxy loses datagrams: Mosh "
        "sessions will stall; check the links and any rate limits on the path";
  }
  return s;
}

// Both sockets stay idle for opts.silence. Then single datagrams are probed, each numbered first +
// i, until one returns or kSilenceTries tries are spent. The results are summed into one
// ProbeResult.
Step afterSilence(const Options& opts, const Helper& helper,
                  const UdpConn& client, uint64_t first) {
  Step s("after silence");
  const std::string quiet = formatDuration(opts.silence);
  s.fields.push_back({"silence_ms", int64_t{opts.silence.count()}});
  // Neither socket sends meanwhile, as a session whose user is away: the
  // helper's keepalive would come at the end of this.
  std::this_thread::sleep_for(opts.silence);
  ProbeResult r;
  for (int i = 0; i < kSilenceTries && r.back == 0; ++i) {
    ProbeResult one = probe(client, helper, first + i, 1, opts.interval);
    r.sent += one.sent;
    r.at_helper += one.at_helper;
    r.back += one.back;
    r.rtt_ms.insert(r.rtt_ms.end(), one.rtt_ms.begin(), one.rtt_ms.end());
    // Only the first error from the tries is kept.
    if (r.error.empty()) r.error = one.error;
  }
  if (r.back > 0) {
    // The loop stops at the first answer, so the front time is that answer's round trip.
    s.fields.push_back({"ms", r.rtt_ms.front()});
    s.found = "the path still works after " + quiet + " of silence (" +
              ms(r.rtt_ms.front()) + ")";
    return s;
  }
  s.status = Status::kFail;
  s.found = "after " + quiet + " of silence, " + countText(r);
  // Nothing reached the helper after the pause, so the outward mapping or the proxy's session is
  // gone. Otherwise only the answers are lost.
  if (r.at_helper == 0) {
    s.fix =
        "a NAT or firewall between this host and the proxy forgets UDP "
        "mappings "
        "in less than " +
        quiet +
        ", or the proxy closed the session early "
        "(-session-timeout); a helper is quiet for up to " +
        formatDuration(kKeepaliveInterval) +
        " between keepalives, so its sessions break: raise the NAT's UDP "
        "timeout "
        "(Linux: net.netfilter.nf_conntrack_udp_timeout)";
  } else {
    s.fix =
        "the answers stopped coming back after the silence: a NAT or firewall "
        "in front of this host forgets UDP mappings early";
  }
  return s;
}

Step skipped(std::string name, std::string why) {
  return Step(std::move(name), Status::kSkip, std::move(why));
}

}  // namespace

// Always yields exactly two steps, "round trips" and "after silence". The second is skipped when
// no datagram came back.
std::vector<Step> checkPath(const Options& opts, const Helper& helper,
                            const SockAddr& client_addr) {
  const std::string client = formatAddr(client_addr);
  Result<UdpConn> client_conn = UdpConn::Dial(client_addr);
  if (!client_conn) {
    Step s("round trips", Status::kFail, client_conn.error().text(),
           "this host cannot send to the client address " + client);
    return {s, skipped("after silence", "no round trip came back")};
  }
  ProbeResult r;
  // A failed announce skips the probe, and its error text goes into the round-trip report through
  // r.error.
  if (Result<void> a = announce(helper); !a) {
    r.error = a.error().text();
  } else {
    r = probe(*client_conn, helper, 0, opts.count, opts.interval);
  }
  std::vector<Step> steps = {roundTrips(r, client)};
  if (r.back == 0) {
    steps.push_back(skipped("after silence", "no round trip came back"));
    return steps;
  }
  // Numbering continues from opts.count, the count passed to the first probe, so the silence probe
  // does not reuse those numbers.
  steps.push_back(afterSilence(opts, helper, *client_conn,
                               static_cast<uint64_t>(opts.count)));
  return steps;
}

// Always returns six steps: three local checks, the session, and the two path steps. The path
// steps are skipped when the session step did not pass.
std::vector<Step> runChecks(const Options& opts) {
  std::vector<Step> steps = {checkMoshServer(), checkLocale(), checkFreePort()};
  // Holds an error until checkSession fills it; it is dereferenced only after that step passed.
  Result<Helper> helper = Error("no session");
  SockAddr client;
  steps.push_back(checkSession(opts.server, &helper, &client));
  if (steps.back().status != Status::kPass) {
    steps.push_back(skipped("round trips", "no session"));
    steps.push_back(skipped("after silence", "no session"));
    return steps;
  }
  for (Step& s : checkPath(opts, *helper, client))
    steps.push_back(std::move(s));
  // The helper's socket closes here: with nothing more from it, the proxy
  // closes the session after its -session-timeout.
  return steps;
}

// A skipped step counts as not passed; an empty list passes.
bool allPassed(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.status != Status::kPass) return false;
  }
  return true;
}

}  // namespace ferrylink::check
