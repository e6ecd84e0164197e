// Prometheus text for the proxy's counters, and the atomic file write.
#include "proxy/metrics.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <utility>

#include "base/fd.h"
#include "base/log.h"

namespace ferrylink {
namespace {

using Sample = std::pair<const char*, uint64_t>;  // labels, value

// One metric: its HELP and TYPE lines, and a sample per label set.
void metric(std::string& out, const char* name, const char* type,
            const char* help, std::initializer_list<Sample> samples) {
  std::string full = std::string("ferrylink_proxy_") + name;
  out += "# HELP " + full + " " + help + "\n# TYPE " + full + " " + type + "\n";
  for (const auto& [labels, value] : samples) {
    out += full + (*labels ? std::string("{") + labels + "}" : "") + " " +
           std::to_string(value) + "\n";
  }
}

}  // namespace

std::string metricsText(const Counters& c, size_t open) {
  std::string out;
  metric(out, "sessions", "gauge", "Sessions open.", {{"", open}});
  metric(out, "sessions_opened_total", "counter", "Sessions opened.",
         {{"", c.opened}});
  metric(out, "sessions_closed_total", "counter", "Sessions closed.",
         {{"", c.closed}});
  metric(out, "requests_total", "counter", "Datagrams on the listening socket.",
         {{"", c.requests}});
  metric(out, "datagrams_total", "counter", "Datagrams relayed.",
         {{"direction=\"to_client\"", c.to_client},
          {"direction=\"to_helper\"", c.to_helper}});
  metric(out, "bytes_total", "counter", "Payload bytes relayed.",
         {{"direction=\"to_client\"", c.bytes_to_client},
          {"direction=\"to_helper\"", c.bytes_to_helper}});
  metric(out, "drops_total", "counter", "Datagrams dropped, by reason.",
         {{"reason=\"not_allowed\"", c.not_allowed},
          {"reason=\"undecodable\"", c.undecodable},
          {"reason=\"bad_magic\"", c.bad_magic},
          {"reason=\"bad_request\"", c.bad_request},
          {"reason=\"unknown_helper\"", c.unknown_helper},
          {"reason=\"oversized\"", c.oversized},
          {"reason=\"no_client\"", c.no_client},
          {"reason=\"send_error\"", c.send_errors},
          {"reason=\"receive_error\"", c.receive_errors},
          {"reason=\"kernel\"", c.kernel_drops}});
  metric(out, "refusals_total", "counter",
         "NEW_SESSION requests refused, by reason.",
         {{"reason=\"session_limit\"", c.refused_session_limit},
          {"reason=\"host_limit\"", c.refused_host_limit},
          {"reason=\"no_free_port\"", c.refused_no_port},
          {"reason=\"rate_limited\"", c.rate_limited}});
  metric(out, "refused_roams_total", "counter",
         "Client datagrams from a new source that failed the roaming check.",
         {{"", c.refused_roams}});
  metric(out, "sessions_unconfirmed_closed_total", "counter",
         "Sessions closed because their helper sent nothing after its request.",
         {{"", c.unconfirmed}});
  return out;
}

Result<void> writeFileAtomically(const std::string& path,
                                 std::string_view text) {
  auto fail = [&](const char* step) {
    return Error("write metrics " + path + ": " + step + ": " +
                 errnoText(errno));
  };
  std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail("open");
  if (fchmod(fd.get(), 0644) != 0) return fail("chmod");
  if (!writeAll(fd.get(), text)) return fail("write");
  if (::close(fd.release()) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return {};
}

}  // namespace ferrylink
