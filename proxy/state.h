// The proxy's state file: the session table written out, so that a restart
// (an upgrade, a crash) takes every session up again on the same port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/error.h"

namespace ferrylink {

// What a session needs to go on after a restart.
struct SavedSession {
  SockAddr helper;  // the session's key
  uint16_t port = 0;
  SockAddr client;        // len 0 until a client was heard
  SockAddr helper_local;  // the local addresses (port 0), len 0 unless
  SockAddr client_local;  // the proxy listens on a wildcard
  // The highest sequence number of the client's stream and when it was
  // seen (seconds since the Unix epoch), so that a restart keeps the
  // roaming check; none for a session no client reached, or read from a
  // file written before the numbers were kept.
  std::optional<uint64_t> highest;
  int64_t seen = 0;
  bool operator==(const SavedSession&) const = default;
};

// The file's text, one session a line, ordered by port:
//   ferrylink-proxy state 2
//   session 198.51.100.4:51234 60000 203.0.113.9:40001 - - 2041 1797000000
//   end 1
// Each session line holds the helper's address, the client port, the
// client's address, the local addresses the helper's and the client's
// datagrams came to, and the client stream's highest number and when it was
// seen; "-" stands for none. Files of version 1, whose lines end before the
// numbers, are read too. The last line counts the
// sessions, so a file cut short is never taken for a shorter table.
std::string formatState(std::vector<SavedSession> sessions);

// Parses formatState's text. Errors name the line and what is wrong with
// it: "line 1: not a ferrylink-proxy state file", "line 3: bad client
// address \"x\"", "line 4: no end line: the file is cut short".
Result<std::vector<SavedSession>> parseState(std::string_view text);

// Reads and parses the regular file at `path` (never through a link, never
// waiting on a FIFO); nullopt when there is none. It reads no more than
// `max_sessions` sessions' lines can take. Errors read "read PATH:
// <reason>", "read PATH: not a regular file", "PATH: larger than 100
// sessions (-max-sessions) take" or "PATH: line 2: ...".
Result<std::optional<std::vector<SavedSession>>> readStateFile(
    const std::string& path, size_t max_sessions = 65535);

// Replaces the file at `path` with `text` atomically: written to
// "PATH.tmp" (mode 0600), flushed to disk, then renamed over PATH, so a
// crash leaves the old file or the new one, never a part. Errors name the
// step: "write PATH.tmp: <reason>", "rename PATH.tmp: <reason>".
Result<void> writeStateFile(const std::string& path, std::string_view text);

}  // namespace ferrylink
