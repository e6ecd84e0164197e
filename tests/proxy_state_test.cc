// Tests for the proxy's state file: its text both ways, the files it
// refuses and why, replacing the file on disk, and its journal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/state.h"
#include "tests/testutil.h"

namespace ferrylink {
namespace {

using testing::readFile;
using testing::udpAddr;

// Renders sessions as one line, joined by "; ", so a test can compare a whole parse or journal
// result with one string. Optional parts appear only when set: "at"/"seen" when highest has a
// value, "held since" when since does, "sources" unless it is 1, the client's source number unless
// 0 (as "named" or "source" by the named flag), and the secret unless 0 (as "keyed" or "secret" by
// the keyed flag).
std::string describe(const std::vector<SavedSession>& sessions) {
  std::string out;
  // An address whose len is 0 is unset and prints as "-", the same mark the state file uses for
  // it.
  auto text = [](const SockAddr& a) {
    return a.len == 0 ? "-" : formatAddr(a);
  };
  for (const SavedSession& s : sessions) {
    // The "; " separator goes before every session but the first, which is found by out still
    // being empty.
    out += (out.empty() ? "" : "; ") + formatAddr(s.helper) + " on " +
           std::to_string(s.port) + " to " + text(s.client) + " via " +
           text(s.helper_local) + "," + text(s.client_local) +
           (s.highest ? " at " + std::to_string(*s.highest) + " seen " +
                            std::to_string(s.seen)
                      : "") +
           (s.since ? " held since " + std::to_string(*s.since) : "") +
           (s.sources != 1 ? " sources " + std::to_string(s.sources) : "") +
           (s.client_source != 0 ? (s.named ? " named " : " source ") +
                                       std::to_string(s.client_source)
                                 : "") +
           (s.secret != 0
                ? (s.keyed ? " keyed " : " secret ") + std::to_string(s.secret)
                : "");
  }
  return out;
}

// Sessions are given out of port order (60002, 60000, 60001, 60003), and formatState must list
// them by ascending port; parsing that text must give back every field, the named words included.
TEST(StateFile, FormatIsOrderedByPortAndParsesBack) {
  // Fields by position: helper, port, client, helper_local, client_local, highest sequence number,
  // seen time, then since, sources, client source, named, secret and keyed; fields left off take
  // their defaults.
  std::vector<SavedSession> sessions = {
      {udpAddr("198.51.100.4:51234"),
       60002,
       udpAddr("203.0.113.9:40001"),
       {},
       {},
       2041,
       1797000000},
      {udpAddr("[2001:db8::4]:7"),
       60000,
       {},
       udpAddr("[2001:db8::7]:0"),
       udpAddr("203.0.113.7:0"),
       {},
       0},
      // Its helper names sources: the client is source 3, and a restart
      // gives 65 next.
      {udpAddr("198.51.100.5:51234"),
       60001,
       udpAddr("203.0.113.9:40002"),
       {},
       {},
       977,
       1797000000,
       1796990000,
       65,
       3,
       true},
      // The roaming check picks its client, source 2.
      {udpAddr("198.51.100.6:1"),
       60003,
       udpAddr("203.0.113.9:40003"),
       {},
       {},
       {},
       0,
       std::nullopt,
       65,
       2,
       false,
       0xfedcba9876543210u,
       true},
  };
  // An unset highest with seen 0 prints as "- -", the optional since follows seen, name=value
  // words come last, the secret is written as 16 hex digits, and "end 4" counts the session lines.
  const std::string want =
      "ferrylink-proxy state 2\n"
      "session [2001:db8::4]:7 60000 - [2001:db8::7]:0 203.0.113.7:0 - -\n"
      "session 198.51.100.5:51234 60001 203.0.113.9:40002 - - 977 "
      "1797000000 1796990000 sources=65 named=3\n"
      "session 198.51.100.4:51234 60002 203.0.113.9:40001 - - 2041 "
      "1797000000\n"
      "session 198.51.100.6:1 60003 203.0.113.9:40003 - - - - sources=65 "
      "source=2 keyed=fedcba9876543210\n"
      "end 4\n";
  EXPECT_EQ(formatState(sessions), want);
  // The describe text below shows each field survived the round trip, with the keyed secret in
  // decimal; lines with no sources= word come back with sources 1, since describe prints nothing
  // for them.
  Result<std::vector<SavedSession>> back = parseState(want);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(describe(*back),
            "[2001:db8::4]:7 on 60000 to - via [2001:db8::7]:0,203.0.113.7:0; "
            "198.51.100.5:51234 on 60001 to 203.0.113.9:40002 via -,- at 977 "
            "seen 1797000000 held since 1796990000 sources 65 named 3; "
            "198.51.100.4:51234 on 60002 to 203.0.113.9:40001 via -,- at "
            "2041 seen 1797000000; "
            "198.51.100.6:1 on 60003 to 203.0.113.9:40003 via -,- sources 65 "
            "source 2 keyed 18364758544493064720");
  // An empty table still gets the header and an end line counting 0; a file holding only the
  // header is refused as cut short, as a later test shows.
  EXPECT_EQ(formatState({}), "ferrylink-proxy state 2\nend 0\n");
}

// Every refusal names the line it stopped on, counting from 1. Version 1 lines take exactly 5
// fields after "session"; version 2 wants 7 or 8 positional fields plus any name=value words;
// version 3, empty text and binary text are all refused as foreign.
TEST(StateFile, RefusesBadPartialAndForeignFiles) {
  const std::string head = "ferrylink-proxy state 1\n";
  // A version 1 session line: helper, port and client set, both local addresses unset.
  const std::string good = "session 127.0.0.1:5000 60000 127.0.0.1:6000 - -\n";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Among the limits shown: ports 1 to 65535, numeric addresses with a port, a required helper, no
  // sequence number of 2^63, no negative time, secrets of exactly 16 hex digits and never 0,
  // sources and source never 0, named below 2^32; unknown names such as later=x are skipped.
  const Case cases[] = {
      {"empty", "", "error: line 1: not a ferrylink-proxy state file"},
      {"garbage",
       "\x7f"
       "ELF\x02\x01\n",
       "error: line 1: not a ferrylink-proxy state file"},
      {"another version", "ferrylink-proxy state 3\nend 0\n",
       "error: line 1: not a ferrylink-proxy state file"},
      {"cut inside a line", head + good.substr(0, 20),
       "error: line 2: no newline: the file is cut short"},
      {"cut before the end line", head + good,
       "error: line 2: no end line: the file is cut short"},
      {"end line counts more", head + good + "end 2\n",
       "error: line 3: the end line counts 2 sessions, not 1"},
      {"text after the end", head + good + "end 1\n" + good,
       "error: line 4: text after the end line"},
      {"unknown line", head + "sessions 1\nend 0\n",
       "error: line 2: not a session line"},
      {"too few fields", head + "session 127.0.0.1:5000 60000 -\nend 1\n",
       "error: line 2: want 5 fields after \"session\""},
      {"name, not number", head + "session localhost:5000 60000 - - -\nend 1\n",
       "error: line 2: bad helper address \"localhost:5000\""},
      {"no helper", head + "session - 60000 - - -\nend 1\n",
       "error: line 2: a session needs a helper address"},
      {"bad client",
       head + "session 127.0.0.1:5000 60000 127.0.0.1 - -\nend 1\n",
       "error: line 2: bad client address \"127.0.0.1\""},
      {"port zero", head + "session 127.0.0.1:5000 0 - - -\nend 1\n",
       "error: line 2: bad port \"0\""},
      {"port too high", head + "session 127.0.0.1:5000 65536 - - -\nend 1\n",
       "error: line 2: bad port \"65536\""},
      {"good", head + good + "end 1\n",
       "127.0.0.1:5000 on 60000 to 127.0.0.1:6000 via -,-"},
      // Version 2 adds the client stream's number and when it was seen.
      {"version 2",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 127.0.0.1:6000 - - 2041 1797000000\n"
       "session 127.0.0.1:5001 60001 - - - - -\nend 2\n",
       "127.0.0.1:5000 on 60000 to 127.0.0.1:6000 via -,- at 2041 seen "
       "1797000000; 127.0.0.1:5001 on 60001 to - via -,-"},
      {"version 2 without the numbers",
       "ferrylink-proxy state 2\n" + good + "end 1\n",
       "error: line 2: want 7 or 8 fields after \"session\""},
      // A ninth field says since when the client has carried the stream;
      // lines with and without it mix.
      {"version 2 with the client's standing",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 127.0.0.1:6000 - - 2041 1797000000 "
       "1796990000\n"
       "session 127.0.0.1:5001 60001 127.0.0.1:6001 - - - - 1796999000\n"
       "session 127.0.0.1:5002 60002 127.0.0.1:6002 - - 5 1797000000 -\n"
       "session 127.0.0.1:5003 60003 127.0.0.1:6003 - - 7 1797000000\nend 4\n",
       "127.0.0.1:5000 on 60000 to 127.0.0.1:6000 via -,- at 2041 seen "
       "1797000000 held since 1796990000; 127.0.0.1:5001 on 60001 to "
       "127.0.0.1:6001 via -,- held since 1796999000; 127.0.0.1:5002 on 60002 "
       "to 127.0.0.1:6002 via -,- at 5 seen 1797000000; 127.0.0.1:5003 on "
       "60003 to 127.0.0.1:6003 via -,- at 7 seen 1797000000"},
      {"a bad standing",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - 5 0 -3\nend 1\n",
       "error: line 2: bad time \"-3\""},
      {"a tenth field that is no named word",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - 5 0 3 4\nend 1\n",
       "error: line 2: bad field \"4\""},
      {"bad number",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - 9223372036854775808 0\nend 1\n",
       "error: line 2: bad sequence number \"9223372036854775808\""},
      {"bad time",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - 5 -1\nend 1\n",
       "error: line 2: bad time \"-1\""},
      // Named words after the numbers: the source numbers, and names this
      // version does not know, which it skips.
      {"source numbers",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 127.0.0.1:6000 - - 5 9 named=4\n"
       "session 127.0.0.1:5001 60001 - - - - - later=x sources=7\n"
       "session 127.0.0.1:5002 60002 127.0.0.1:6000 - - - - source=3\n"
       "end 3\n",
       "127.0.0.1:5000 on 60000 to 127.0.0.1:6000 via -,- at 5 seen 9 named "
       "4; 127.0.0.1:5001 on 60001 to - via -,- sources 7; "
       "127.0.0.1:5002 on 60002 to 127.0.0.1:6000 via -,- source 3"},
      // A session's secret, given (secret=) or returned by its helper
      // (keyed=): 16 hex digits, never 0.
      {"secrets",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - - - secret=00000000000000ff\n"
       "session 127.0.0.1:5001 60001 127.0.0.1:6000 - - 5 9 named=2 "
       "keyed=fedcba9876543210\n"
       "end 2\n",
       "127.0.0.1:5000 on 60000 to - via -,- secret 255; 127.0.0.1:5001 on "
       "60001 to 127.0.0.1:6000 via -,- at 5 seen 9 named 2 keyed "
       "18364758544493064720"},
      {"short secret",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - - - secret=ff\nend 1\n",
       "error: line 2: bad secret \"ff\""},
      {"secret 0",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - - - keyed=0000000000000000\nend 1\n",
       "error: line 2: bad keyed \"0000000000000000\""},
      {"sources 0",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - - - sources=0\nend 1\n",
       "error: line 2: bad sources \"0\""},
      {"source 0",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - - - source=0\nend 1\n",
       "error: line 2: bad source \"0\""},
      {"named past uint32",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - - - named=4294967296\nend 1\n",
       "error: line 2: bad named \"4294967296\""},
      {"a word without a name",
       "ferrylink-proxy state 2\n"
       "session 127.0.0.1:5000 60000 - - - - - - 3\nend 1\n",
       "error: line 2: bad field \"3\""},
  };
  // A success is rendered with describe and a failure as "error: " plus its text, so one string
  // comparison covers both kinds of case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<SavedSession>> got = parseState(c.text);
    EXPECT_EQ(got ? describe(*got) : "error: " + got.error().text(), c.want);
  }
}

// The file's sessions are parsed, then applyJournal edits them in place: a "session" record
// replaces or adds the session on its port, and "closed PORT" removes one. A last record without
// its newline is dropped quietly, while a bad line drops itself and every later line, noted in the
// returned text.
TEST(StateJournal, AppliesToTheFileItFollowsUpToATornRecordOrABadLine) {
  const std::string file =
      formatState({{udpAddr("127.0.0.1:5000"),
                    60000,
                    udpAddr("127.0.0.1:6000"),
                    {},
                    {},
                    {},
                    0},
                   {udpAddr("127.0.0.1:5001"), 60001, {}, {}, {}, {}, 0}});
  // The header is built from the file's own text; a journal whose header came from other text is
  // ignored whole, with no note, as the "another file's journal" case shows.
  const std::string head = journalHeader(file);
  // Same helper and port 60000 as the file's first session but client port 6001, so applying it
  // replaces that session instead of adding one.
  const std::string roamed =
      "session 127.0.0.1:5000 60000 127.0.0.1:6001 - - 2041 1797000000\n";
  // What the file alone gives, expected whenever the journal's first line is already refused.
  const std::string kFile =
      "127.0.0.1:5000 on 60000 to 127.0.0.1:6000 via -,-; "
      "127.0.0.1:5001 on 60001 to - via -,-";
  struct Case {
    const char* name;
    std::string journal;
    std::string want;
  };
  const Case cases[] = {
      {"nothing yet", head,
       "127.0.0.1:5000 on 60000 to 127.0.0.1:6000 via -,-; "
       "127.0.0.1:5001 on 60001 to - via -,-"},
      {"roamed, closed and opened",
       head + roamed + "closed 60001\n" +
           "session 127.0.0.1:5002 60002 - - - - -\n",
       "127.0.0.1:5000 on 60000 to 127.0.0.1:6001 via -,- at 2041 seen "
       "1797000000; 127.0.0.1:5002 on 60002 to - via -,-"},
      {"torn last record", head + "closed 60001\n" + roamed.substr(0, 30),
       "127.0.0.1:5000 on 60000 to 127.0.0.1:6000 via -,-"},
      {"another file's journal", journalHeader(formatState({})) + roamed,
       "127.0.0.1:5000 on 60000 to 127.0.0.1:6000 via -,-; "
       "127.0.0.1:5001 on 60001 to - via -,-"},
      // A bad line and those after it are left out, never what came
      // before it nor the file's own sessions.
      {"not a journal", "ferrylink-proxy state 1\n" + roamed,
       kFile + " | left out: line 1: not a ferrylink-proxy journal: lines 1 "
               "to 2 left out"},
      {"unknown record", head + roamed + "opened 60003\n",
       "127.0.0.1:5000 on 60000 to 127.0.0.1:6001 via -,- at 2041 seen "
       "1797000000; 127.0.0.1:5001 on 60001 to - via -,- | left out: line 3: "
       "not a journal line: line 3 left out"},
      {"unknown record before others",
       head + "opened 60003\n" + roamed + "closed 60001\n" +
           roamed.substr(0, 30),
       kFile + " | left out: line 2: not a journal line: lines 2 to 5 left "
               "out"},
      {"bad record", head + "session 127.0.0.1:5000 60000 -\n",
       kFile +
           " | left out: line 2: want 7 or 8 fields after \"session\": line 2 "
           "left out"},
      {"bad closed port", head + "closed 60001\nclosed 0x10\n",
       "127.0.0.1:5000 on 60000 to 127.0.0.1:6000 via -,- | left out: line 3: "
       "bad port \"0x10\": line 3 left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<SavedSession>> sessions = parseState(file);
    ASSERT_TRUE(sessions.ok());
    // The returned text is empty when nothing was left out; otherwise it names the bad line and
    // the range dropped.
    std::string skipped = applyJournal(file, c.journal, &*sessions);
    EXPECT_EQ(describe(*sessions) +
                  (skipped.empty() ? "" : " | left out: " + skipped),
              c.want);
  }
}

// Gives each test a fresh directory from mkdtemp; path_ is the state file inside it, and TearDown
// unlinks it and the files beside it before removing the directory.
class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs in place, so tmpl names the new directory afterwards.
    char tmpl[] = "/tmp/ferrylink-stateXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sessions";
  }
  void TearDown() override {
    // ".tmp" is where writeStateFile stages a write, as its error below shows, and ".log" is the
    // journal; unlinking a name that does not exist just fails, which is harmless here.
    for (const char* f : {"", ".tmp", ".log", ".log.tmp"})
      ::unlink((path_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
};

// A missing file reads as ok with no value. Writing over "old text" must leave exactly the new
// text, no PATH.tmp behind, and mode 0600.
TEST_F(StateDir, WritesAtomicallyAndReadsBack) {
  Result<std::optional<SavedState>> none = readStateFile(path_);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value()) << "a missing file is no error";

  const std::string text = formatState({{udpAddr("127.0.0.1:5000"),
                                         60000,
                                         udpAddr("127.0.0.1:6000"),
                                         {},
                                         {},
                                         {},
                                         0}});
  ASSERT_TRUE(writeStateFile(path_, "old text").ok());
  ASSERT_TRUE(writeStateFile(path_, text).ok());
  std::ifstream f(path_);
  std::stringstream on_disk;
  on_disk << f.rdbuf();
  EXPECT_EQ(on_disk.str(), text);
  EXPECT_NE(::access((path_ + ".tmp").c_str(), F_OK), 0)
      << "the temporary file is left";
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<std::optional<SavedState>> back = readStateFile(path_);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(describe((*back)->sessions),
            "127.0.0.1:5000 on 60000 to 127.0.0.1:6000 via -,-");

  ASSERT_TRUE(writeStateFile(path_, "ferrylink-proxy state 1\n").ok());
  Result<std::optional<SavedState>> cut = readStateFile(path_);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(),
            path_ + ": line 1: no end line: the file is cut short");
}

// A link at PATH is not followed and a FIFO does not stop the start: the
// file is set aside with the reason. The alarm ends the test (and fails
// it) if a read waits for a writer.
TEST_F(StateDir, ReadsOnlyARegularFileAndNeverWaits) {
  // target holds a valid empty state, so the ELOOP refusal can come only from the link itself, not
  // from what it points at.
  const std::string target = dir_ + "/target";
  const std::string good = formatState({});
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;
  };
  // Opening a FIFO for reading can wait for a writer; here it must be refused at once as not a
  // regular file, the same text a directory gets.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); },
       "read " + path_ + ": not a regular file"},
      {"link",
       [&] {
         std::ofstream(target) << good;
         ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
       },
       "read " + path_ + ": " + errnoText(ELOOP)},
      {"directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); },
       "read " + path_ + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT inside the lambda returns only from the lambda, so a failed setup still goes on to
    // the read below.
    c.make();
    ::alarm(10);
    // The alarm set just above ends the process by SIGALRM's default action if this read blocks,
    // so the run fails instead of hanging; alarm(0) then cancels it.
    Result<std::optional<SavedState>> r = readStateFile(path_);
    ::alarm(0);
    // A successful read maps to "read", which matches no wanted text, so a case that reads fails
    // with a plain mismatch.
    EXPECT_EQ(r ? std::string("read") : r.error().text(), c.want);
    ::unlink(path_.c_str());
    ::rmdir(path_.c_str());
    ::unlink(target.c_str());
  }
}

// A journal line it cannot use costs that line and the ones after it, with
// a note naming them; a journal longer than the writer lets it grow for
// -max-sessions is left out whole, unread past that bound. The file's own
// sessions stay either way.
TEST_F(StateDir, AJournalItCannotUseCostsOnlyItsBadPart) {
  // Two file sessions; the long journal adds 20 session records on ports 61000 to 61019, giving 22
  // sessions once applied.
  const std::string file =
      formatState({{udpAddr("127.0.0.1:5000"), 60000, {}, {}, {}, {}, 0},
                   {udpAddr("127.0.0.1:5001"), 60001, {}, {}, {}, {}, 0}});
  std::string long_journal = journalHeader(file);
  for (int i = 0; i < 20; ++i)
    long_journal += "session 127.0.0.1:" + std::to_string(6000 + i) + " " +
                    std::to_string(61000 + i) + " - - - - -\n";
  struct Case {
    const char* name;
    std::string journal;
    size_t max_sessions;
    std::string want_sessions;  // or their count
    std::string want_skipped;   // PATH stands for the file's path
  };
  const Case cases[] = {
      {"a bad line",
       journalHeader(file) + "closed 60001\nopened 60003\nclosed 60000\n",
       65535, "127.0.0.1:5000 on 60000 to - via -,-",
       "PATH.log: line 3: not a journal line: lines 3 to 4 left out"},
      {"longer than -max-sessions lets it grow", long_journal, 2,
       "127.0.0.1:5000 on 60000 to - via -,-; 127.0.0.1:5001 on 60001 to - "
       "via -,-",
       "PATH.log: larger than 2 sessions (-max-sessions) take: the journal "
       "left out"},
      {"within that bound", long_journal, 40, "22", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeStateFile(path_, file).ok());
    // The journal is written with writeStateFile too, at PATH.log, where readStateFile looks for
    // it; both files are rewritten for every case.
    ASSERT_TRUE(writeStateFile(path_ + ".log", c.journal).ok());
    Result<std::optional<SavedState>> r = readStateFile(path_, c.max_sessions);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->has_value());
    const SavedState& got = **r;
    // A wanted value with no space is a bare count, compared with the number of sessions read.
    EXPECT_EQ(c.want_sessions.find(' ') == std::string::npos
                  ? std::to_string(got.sessions.size())
                  : describe(got.sessions),
              c.want_sessions);
    std::string skipped = got.skipped;
    // The temporary directory's name differs each run, so the path prefix of the note is swapped
    // for the fixed word PATH.
    if (skipped.starts_with(path_)) skipped.replace(0, path_.size(), "PATH");
    EXPECT_EQ(skipped, c.want_skipped);
  }
}

// With the parent directory missing, the first step, writing PATH.tmp, fails, and the error names
// that step and its file.
TEST_F(StateDir, WriteErrorsNameTheStep) {
  const std::string nowhere = dir_ + "/missing/sessions";
  Result<void> r = writeStateFile(nowhere, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "write " + nowhere + ".tmp: no such file or directory");
}

// std::map iterates by ascending key, so the vector comes out in port order, the order formatState
// writes, and describe texts can be compared directly.
std::vector<SavedSession> values(const std::map<uint16_t, SavedSession>& t) {
  std::vector<SavedSession> out;
  for (const auto& [port, s] : t) out.push_back(s);
  return out;
}

// Each change goes into the journal, the file left as it was, until the
// journal outgrows its share; then the file is written afresh. Read back,
// the two always give the table.
TEST_F(StateDir, WriterAppendsChangesUntilTheJournalOutgrowsItsShare) {
  std::map<uint16_t, SavedSession> table;
  for (uint16_t i = 0; i < 10; ++i) {
    const auto port = static_cast<uint16_t>(60000 + i);
    table[port] = {udpAddr("127.0.0.1:" + std::to_string(5000 + i)),
                   port,
                   {},
                   {},
                   {},
                   {},
                   0};
  }
  StateWriter writer(path_);
  // The first Save, with no changes listed, writes the whole file and a journal holding only the
  // header tied to that file.
  ASSERT_TRUE(writer.Save(table, {}).ok());
  const std::string file = readFile(path_);
  EXPECT_EQ(file, formatState(values(table)));
  EXPECT_EQ(readFile(path_ + ".log"), journalHeader(file));

  size_t appended = 0;
  // Runs while the state file is still the first one written, so it stops after the save that
  // rewrites it, or after ten changes; the first change removes a session through nullopt, later
  // ones move a client.
  for (uint16_t i = 0; i < 10 && readFile(path_) == file; ++i) {
    const auto port = static_cast<uint16_t>(60000 + i);
    SessionChanges changes;
    if (i == 0) {
      table.erase(port);
      changes[port] = std::nullopt;
    } else {
      table[port].client = udpAddr("127.0.0.1:" + std::to_string(7000 + i));
      changes[port] = table[port];
    }
    ASSERT_TRUE(writer.Save(table, changes).ok());
    // After every save, file plus journal read back must equal the table, whether that save
    // appended or rewrote.
    Result<std::optional<SavedState>> back = readStateFile(path_);
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(describe((*back)->sessions), describe(values(table)));
    // Counts saves that left the file untouched and went only to the journal.
    if (readFile(path_) == file) ++appended;
  }
  // More than two changes must go to the journal before a rewrite, a rewrite must come within ten,
  // and after it the journal starts again with just the new file's header.
  EXPECT_GT(appended, 2u);
  EXPECT_NE(readFile(path_), file) << "never written afresh";
  EXPECT_EQ(readFile(path_ + ".log"), journalHeader(readFile(path_)));
}

}  // namespace
}  // namespace ferrylink
