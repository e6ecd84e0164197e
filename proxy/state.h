// The proxy's state file: the session table written out, so that a restart
// (an upgrade, a crash) takes every session up again on the same port.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"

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
  // Since when the client has carried the stream (seconds since the Unix
  // epoch): its standing against a source that takes the stream after the
  // restart. None for a session no client reached, or read from a file
  // written before it was kept.
  std::optional<int64_t> since = std::nullopt;
  // The first client source number a restart may give (1 while none was
  // given); the number of `client` (0: none); and whether the helper names
  // sources, `client` then being the one in use.
  uint32_t sources = 1;
  uint32_t client_source = 0;
  bool named = false;
  // The session's secret (0: none) and whether its helper returned it.
  uint64_t secret = 0;
  bool keyed = false;
  bool operator==(const SavedSession&) const = default;
};

// Changes to a table of sessions, by port: each one opened or changed (its
// record) and each one closed (nullopt).
using SessionChanges = std::map<uint16_t, std::optional<SavedSession>>;

// The state file is rewritten at most this often (and at exit).
inline constexpr std::chrono::seconds kStateInterval = std::chrono::seconds(1);

// What changed of one loop's sessions since they were last published, and
// when they may be published next. Only what the state file records
// counts: a datagram that changes none of it costs nothing here. Without a
// state file it keeps nothing.
class PendingChanges {
 public:
  explicit PendingChanges(bool kept) : kept_(kept) {}
  void Changed(const SavedSession& s) {
    if (kept_) changes_[s.port] = s;
  }
  void Closed(uint16_t port) {
    if (kept_) changes_[port] = std::nullopt;
  }
  bool kept() const { return kept_; }
  bool empty() const { return changes_.empty(); }
  // When the changes may be published next.
  SteadyTime due() const { return due_; }
  // Moves the changes into `*out` if there are any and they are due at
  // `now`, or at once with `force`, and makes the next publication due
  // kStateInterval later; false when it moved nothing. Later changes
  // replace earlier ones that `*out` still holds.
  bool Take(SteadyTime now, bool force, SessionChanges* out);

 private:
  bool kept_;
  SessionChanges changes_;
  SteadyTime due_;
};

// The file's text, one session a line, ordered by port:
//   ferrylink-proxy state 2
//   session 198.51.100.4:51234 60000 203.0.113.9:40001 - - 2041 1797000000
//   session 192.0.2.5:1234 60001 192.0.2.9:4002 - - 97 1797000000 1796990000
//   session 198.51.100.5:40000 60001 203.0.113.7:5000 - - 12 1797000000 1796990000 sources=65 named=2
//   end 2
// Each session line holds the helper's address, the client port, the
// client's address, the local addresses the helper's and the client's
// datagrams came to, and the client stream's highest number and when it was
// seen; "-" stands for none. A ninth field, written for a session with a
// client, says since when that client has carried the stream; a line
// without it (a file written before it was kept) reads as none. Named
// words may follow: "sources=N", the first source number a restart may
// give (left out while it is 1); then the client's source number, as
// "named=K" for a session whose helper names its client sources, else as
// "source=K" (left out while the client has none). A named word this
// version does not know is skipped, so a later version's file still
// loads. Files of version 1, whose lines end before the numbers, are read
// too. The last line counts the sessions, so a file cut short is never
// taken for a shorter table.
std::string formatState(std::vector<SavedSession> sessions);

// Parses formatState's text. Errors name the line and what is wrong with
// it: "line 1: not a ferrylink-proxy state file", "line 3: bad client
// address \"x\"", "line 4: no end line: the file is cut short".
Result<std::vector<SavedSession>> parseState(std::string_view text);

// The journal beside the file, "PATH.log": the changes since the file was
// last written whole, appended as they are made, so that a write costs what
// changed rather than the table:
//   ferrylink-proxy journal 1 1234 9f3c2a0b11d4e5f6
//   session 198.51.100.4:51234 60000 203.0.113.9:40001 - - 2041 1797000000
//   closed 60001
// The first line names the file the journal follows by that file's size
// and hash: one left behind by a crash just after the file was written
// afresh is never replayed over the newer table. A session line sets its
// port's session, "closed" ends it. A last line without its newline is a
// record a crash cut short, and is left out.
std::string journalHeader(std::string_view state_text);
std::string formatChanges(const SessionChanges& changes);
// Applies `journal` to `sessions`, parsed from `state_text`; a journal
// that follows another file changes nothing. A line it cannot use ends the
// journal there: the lines before it are applied, it and those after it
// are left out, and the text returned says so ("line 3: not a journal
// line: lines 3 to 5 left out", "line 1: not a ferrylink-proxy journal:
// line 1 left out"); empty when every line was used.
std::string applyJournal(std::string_view state_text, std::string_view journal,
                         std::vector<SavedSession>* sessions);

// What readStateFile read: the file's sessions with its journal applied,
// and what of the journal was left out, for the log; empty when nothing
// was: "PATH.log: line 3: not a journal line: lines 3 to 5 left out",
// "PATH.log: larger than 100 sessions (-max-sessions) take: the journal
// left out", "read PATH.log: <reason>: the journal left out".
struct SavedState {
  std::vector<SavedSession> sessions;
  std::string skipped;
};

// Reads and parses the regular file at `path` (never through a link, never
// waiting on a FIFO); nullopt when there is none. It reads no more than
// `max_sessions` sessions' lines can take, and applies its journal,
// PATH.log, read no further than the writer lets it grow beside such a
// file. Errors read "read PATH: <reason>", "read PATH: not a regular
// file", "PATH: larger than 100 sessions (-max-sessions) take" or "PATH:
// line 2: ..."; a journal that cannot be used costs only itself, or its
// part from a bad line on.
Result<std::optional<SavedState>> readStateFile(const std::string& path,
                                                size_t max_sessions = 65535);

// Replaces the file at `path` with `text` atomically: written to
// "PATH.tmp" (mode 0600), flushed to disk, then renamed over PATH, so a
// crash leaves the old file or the new one, never a part. Errors name the
// step: "write PATH.tmp: <reason>", "rename PATH.tmp: <reason>".
Result<void> writeStateFile(const std::string& path, std::string_view text);

// Keeps the file at `path` and its journal up to date with a table of
// sessions: appends the changes to the journal, and writes the table
// afresh (with writeStateFile, then a new journal) at first, after a failed
// write, and when the journal would grow past kJournalShare of the file.
class StateWriter {
 public:
  static constexpr double kJournalShare = 0.5;

  explicit StateWriter(std::string path) : path_(std::move(path)) {}
  // `table` holds `changes` already. Errors read as writeStateFile's, or
  // "write PATH.log: <reason>"; after one, the next Save writes afresh.
  Result<void> Save(const std::map<uint16_t, SavedSession>& table,
                    const SessionChanges& changes);

 private:
  Result<void> WriteAfresh(const std::map<uint16_t, SavedSession>& table);
  Result<void> Append(const std::string& records);

  std::string path_;
  Fd journal_;  // open for appending while it follows the file
  size_t file_bytes_ = 0, journal_bytes_ = 0;
};

}  // namespace ferrylink
