// Prometheus text for the proxy's counters, and writing it out.
#include "proxy/metrics.h"

#include <set>
#include <string_view>

#include "base/file.h"
#include "base/log.h"

namespace ferrylink {
namespace {

// Each family's help text; its samples are kCounterFields' lines.
struct Family {
  const char* name;
  const char* help;
};
// Every family named in kCounterFields needs an entry here: a missing one aborts the process the
// first time the metrics text is built, not at compile time.
constexpr Family kFamilies[] = {
    {"sessions_opened_total", "Sessions opened."},
    {"sessions_closed_total", "Sessions closed."},
    {"requests_total", "Datagrams on the listening socket."},
    {"datagrams_total", "Datagrams relayed."},
    {"bytes_total", "Payload bytes relayed."},
    {"drops_total", "Datagrams dropped, by reason."},
    {"refusals_total", "NEW_SESSION requests refused, by reason."},
    {"refused_roams_total",
     "Client datagrams from a new source that failed the roaming check."},
    {"sessions_unconfirmed_closed_total",
     "Sessions closed because their helper sent nothing after its request."},
};

// Linear search by the family's short name, without the "ferrylink_proxy_" prefix; the list is
// small.
const char* helpOf(std::string_view family) {
  for (const Family& f : kFamilies) {
    if (family == f.name) return f.help;
  }
  abortWith("metric family " + std::string(family) + " has no help text");
}

void header(std::string& out, std::string_view family, const char* type,
            const char* help) {
  const std::string full = "ferrylink_proxy_" + std::string(family);
  out += "# HELP " + full + " " + help + "\n# TYPE " + full + " " + type + "\n";
}

void sample(std::string& out, std::string_view family, std::string_view label,
            uint64_t value) {
  out += "ferrylink_proxy_" + std::string(family);
  // An empty label writes a bare sample, so the gauge comes out as "ferrylink_proxy_sessions 3"
  // for three open sessions.
  if (!label.empty()) out += "{" + std::string(label) + "}";
  out += " " + std::to_string(value) + "\n";
}

}  // namespace

std::string metricsText(const Counters& c, size_t open) {
  std::string out;
  header(out, "sessions", "gauge", "Sessions open.");
  sample(out, "sessions", "", open);
  // Several fields share a family, so this set lets each family get one HELP/TYPE block, at its
  // first field; the views point at the fields' static family strings.
  std::set<std::string_view> written;
  for (const CounterField& f : kCounterFields) {
    if (f.family == nullptr || !written.insert(f.family).second) continue;
    header(out, f.family, "counter", helpOf(f.family));
    // A second pass over all fields gathers every sample of this family under its one header, in
    // kCounterFields order, even when the family's fields are not next to each other.
    for (const CounterField& g : kCounterFields) {
      if (g.family != nullptr && std::string_view(g.family) == f.family) {
        sample(out, g.family, g.label, c.*g.member);
      }
    }
  }
  return out;
}

Result<void> writeMetricsFile(const std::string& path, std::string_view text) {
  // Turns a failed step of the atomic write and its errno into the error text the header
  // documents, keeping the errno.
  auto fail = [&](WriteStep step, int err) {
    return Error("write metrics " + path + ": " + writeStepName(step) + ": " +
                     errnoText(err),
                 err);
  };
  return writeFileAtomically(path, text, 0644, false, fail);
}

}  // namespace ferrylink
