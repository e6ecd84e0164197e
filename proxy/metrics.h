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

// Replaces `path` with `text` at once (base/file.h), mode 0644 whatever the
// umask, so the exporter's user can read it; not flushed to disk, as the
// next one comes in kMetricsInterval. Errors read "write metrics /path:
// open: permission denied" (the step, then the reason).
Result<void> writeMetricsFile(const std::string& path, std::string_view text);

}  // namespace ferrylink
