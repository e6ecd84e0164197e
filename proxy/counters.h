// The proxy's counters: what its loops count, summed over the loops for the
// "stats:" line and the metrics file.
#pragma once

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

  // "stats: sessions=1 opened=1 closed=0 ..." with `open` sessions.
  std::string Summary(size_t open) const;
  // Adds every counter of `o` to this one's.
  void Add(const Counters& o);
};

}  // namespace ferrylink
