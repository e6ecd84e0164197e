// Durations in Go's syntax: "1m30s", "1.5h", "300ms", "0".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ferrylink {

// Reads a duration written as Go's time.ParseDuration takes it: an optional
// sign, then one or more decimal numbers (with an optional fraction) each
// followed by a unit among ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h;
// "0" alone. nullopt for anything else or a value that does not fit in 63
// bits.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);

// Whether parseDuration refuses `s` only for want of a unit: a decimal
// number, with an optional sign and fraction, other than "0" ("60", "1.5",
// "-5", "0.0").
bool lacksUnit(std::string_view s);

// Go's Duration.String: "1m0s", "1.5s", "300ms", "1h30m0s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace ferrylink
