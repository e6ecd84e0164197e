// The "stats:" line and the sum over the loops.
#include "proxy/counters.h"

namespace ferrylink {

std::string Counters::Summary(size_t open) const {
  auto field = [](const char* name, uint64_t v) {
    return std::string(" ") + name + "=" + std::to_string(v);
  };
  return "stats:" + field("sessions", open) + field("opened", opened) +
         field("closed", closed) + field("refused", refused) +
         field("requests", requests) + field("to_client", to_client) +
         field("to_helper", to_helper) + field("not_allowed", not_allowed) +
         field("undecodable", undecodable) + field("bad_magic", bad_magic) +
         field("bad_request", bad_request) +
         field("unknown_helper", unknown_helper) +
         field("oversized", oversized) + field("no_client", no_client) +
         field("send_errors", send_errors) +
         field("receive_errors", receive_errors) +
         field("refused_roams", refused_roams) +
         field("rate_limited", rate_limited) +
         field("kernel_drops", kernel_drops);
}

void Counters::Add(const Counters& o) {
  requests += o.requests;
  opened += o.opened;
  closed += o.closed;
  refused += o.refused;
  to_client += o.to_client;
  to_helper += o.to_helper;
  not_allowed += o.not_allowed;
  undecodable += o.undecodable;
  bad_magic += o.bad_magic;
  bad_request += o.bad_request;
  unknown_helper += o.unknown_helper;
  oversized += o.oversized;
  no_client += o.no_client;
  send_errors += o.send_errors;
  receive_errors += o.receive_errors;
  bytes_to_client += o.bytes_to_client;
  bytes_to_helper += o.bytes_to_helper;
  refused_roams += o.refused_roams;
  rate_limited += o.rate_limited;
  refused_session_limit += o.refused_session_limit;
  refused_host_limit += o.refused_host_limit;
  refused_no_port += o.refused_no_port;
  unconfirmed += o.unconfirmed;
  kernel_drops += o.kernel_drops;
}

}  // namespace ferrylink
