// The proxy's counters for Prometheus's node exporter textfile collector:
// the text exposition format, written to a file atomically.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proxy/counters.h"

namespace ferrylink {

// How often -metrics-file is rewritten.
inline constexpr std::chrono::seconds kMetricsInterval{5};

// The counters as "ferrylink_proxy_..." metrics with HELP and TYPE lines,
// with `open` sessions open now.
std::string metricsText(const Counters& c, size_t open);

// Replaces `path` with `text` at once: writes "<path>.tmp" beside it (mode
// 0644, whatever the umask, so the exporter's user can read it) and renames
// it over `path`, so a reader sees the old file or the new, never part of
// one. Errors read "write metrics /path: open: permission denied".
Result<void> writeFileAtomically(const std::string& path,
                                 std::string_view text);

}  // namespace ferrylink
