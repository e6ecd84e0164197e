// The proxy's counters: what its loops count, and the one table of them
// that the sum over the loops, the "stats:" line and the metrics file are
// all made from, so that a new counter is one line of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrylink {

struct Counters {
  uint64_t requests = 0;  // datagrams on the listening socket
  uint64_t opened = 0;
  uint64_t closed = 0;
  uint64_t refused = 0;
  uint64_t to_client = 0;  // datagrams relayed each way
  uint64_t to_helper = 0;
  // Dropped, by cause.
  uint64_t not_allowed = 0;     // request from outside -allow
  uint64_t undecodable = 0;     // request that is not a Request
  uint64_t bad_magic = 0;       // magic other than ProtocolMagic
  uint64_t bad_request = 0;     // unknown type, or NEW_SESSION with message
  uint64_t unknown_helper = 0;  // PROXY_DATA from an address with no session
  uint64_t oversized = 0;       // payload too long to relay
  uint64_t no_client = 0;       // data for a session no client reached yet
  uint64_t over_rate = 0;       // data over -session-rate or -total-rate
  uint64_t send_errors = 0;
  uint64_t receive_errors = 0;
  // Payload bytes relayed each way.
  uint64_t bytes_to_client = 0;
  uint64_t bytes_to_helper = 0;
  // Client datagrams from a new source that failed the roaming check.
  uint64_t refused_roams = 0;
  // NEW_SESSION requests over their network's rate, dropped unanswered.
  uint64_t rate_limited = 0;
  // `refused`, by reason.
  uint64_t refused_session_limit = 0;
  uint64_t refused_host_limit = 0;
  uint64_t refused_no_port = 0;
  // Sessions closed because their helper sent nothing after its request.
  uint64_t unconfirmed = 0;
  // Datagrams the kernel dropped on the proxy's sockets for want of buffer
  // room, as far as later datagrams on the same socket reported them.
  uint64_t kernel_drops = 0;
  // NEW_SESSION requests that the kernel steered to a loop other than the
  // one that owns their source (an IPv6 extension header moves the port
  // the steering reads): dropped, so no helper gets two sessions.
  uint64_t wrong_loop = 0;
  // Once a session's helper names client sources: datagrams from sources
  // other than the client that their lane could not pass, and helper
  // datagrams naming a source the session never had or has forgotten.
  uint64_t source_over_budget = 0;
  uint64_t unknown_source = 0;
  // Requests at a session whose helper proved its secret that do not carry
  // it: forged, dropped, and they keep nothing alive.
  uint64_t bad_secret = 0;

  // "stats: sessions=1 opened=1 closed=0 ..." with `open` sessions.
  std::string Summary(size_t open) const;
  // Adds every counter of `o` to this one's.
  void Add(const Counters& o);
};

// One counter: its name in the "stats:" line (nullptr: not in it), and its
// metric, "ferrylink_proxy_<family>" with `label` ("" for none; the
// metrics module holds each family's help text).
struct CounterField {
  const char* name;
  uint64_t Counters::*member;
  const char* family;
  const char* label;
};

// Every counter, in the order of the "stats:" line. A family's samples are
// written together, and the families in the order of their first sample.
inline constexpr CounterField kCounterFields[] = {
    {"opened", &Counters::opened, "sessions_opened_total", ""},
    {"closed", &Counters::closed, "sessions_closed_total", ""},
    {"refused", &Counters::refused, nullptr, nullptr},
    {"requests", &Counters::requests, "requests_total", ""},
    {"to_client", &Counters::to_client, "datagrams_total",
     "direction=\"to_client\""},
    {"to_helper", &Counters::to_helper, "datagrams_total",
     "direction=\"to_helper\""},
    {nullptr, &Counters::bytes_to_client, "bytes_total",
     "direction=\"to_client\""},
    {nullptr, &Counters::bytes_to_helper, "bytes_total",
     "direction=\"to_helper\""},
    {"not_allowed", &Counters::not_allowed, "drops_total",
     "reason=\"not_allowed\""},
    {"undecodable", &Counters::undecodable, "drops_total",
     "reason=\"undecodable\""},
    {"bad_magic", &Counters::bad_magic, "drops_total", "reason=\"bad_magic\""},
    {"bad_request", &Counters::bad_request, "drops_total",
     "reason=\"bad_request\""},
    {"unknown_helper", &Counters::unknown_helper, "drops_total",
     "reason=\"unknown_helper\""},
    {"oversized", &Counters::oversized, "drops_total", "reason=\"oversized\""},
    {"no_client", &Counters::no_client, "drops_total", "reason=\"no_client\""},
    {"over_rate", &Counters::over_rate, "drops_total", "reason=\"over_rate\""},
    {"send_errors", &Counters::send_errors, "drops_total",
     "reason=\"send_error\""},
    {"receive_errors", &Counters::receive_errors, "drops_total",
     "reason=\"receive_error\""},
    {nullptr, &Counters::refused_session_limit, "refusals_total",
     "reason=\"session_limit\""},
    {nullptr, &Counters::refused_host_limit, "refusals_total",
     "reason=\"host_limit\""},
    {nullptr, &Counters::refused_no_port, "refusals_total",
     "reason=\"no_free_port\""},
    {"refused_roams", &Counters::refused_roams, "refused_roams_total", ""},
    {"rate_limited", &Counters::rate_limited, "refusals_total",
     "reason=\"rate_limited\""},
    {"kernel_drops", &Counters::kernel_drops, "drops_total",
     "reason=\"kernel\""},
    {"wrong_loop", &Counters::wrong_loop, "drops_total",
     "reason=\"wrong_loop\""},
    {"source_over_budget", &Counters::source_over_budget, "drops_total",
     "reason=\"source_over_budget\""},
    {"unknown_source", &Counters::unknown_source, "drops_total",
     "reason=\"unknown_source\""},
    {"bad_secret", &Counters::bad_secret, "drops_total",
     "reason=\"bad_secret\""},
    {nullptr, &Counters::unconfirmed, "sessions_unconfirmed_closed_total", ""},
};

}  // namespace ferrylink
