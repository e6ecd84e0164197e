// Tests for the roaming check: scripts of client datagrams from named
// sources at given times, with the verdict each gets and where the server's
// stream then goes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "proxy/roam.h"

namespace ferrylink {
namespace {

using std::chrono::seconds;

// A datagram with a client->server nonce and a byte of payload.
std::string datagram(uint64_t nonce) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(nonce >> shift));
  out.push_back('x');
  return out;
}

SockAddr source(char name) {
  Result<SockAddr> a = resolveUDP("127.0.0.1:" + std::to_string(40000 + name));
  EXPECT_TRUE(a.ok());
  return a ? *a : SockAddr();
}

// One datagram at `at` seconds from source `from` ('A'...): its nonce, or
// "short" for 7 bytes, or "server" for a server->client nonce. `want` is the
// verdict and the client afterwards: "current A", "moved B", "refused A"
// ("-" when no client is set).
struct Step {
  double at;
  char from;
  std::string what;
  std::string want;
};

SteadyTime at(double secs) {
  return SteadyTime() + std::chrono::duration_cast<SteadyTime::duration>(
                            std::chrono::duration<double>(secs));
}

std::string run(ClientTrack& track, SockAddr& client, SockAddr& local,
                const Step& s) {
  std::string data;
  if (s.what == "short") {
    data.assign(7, '\0');
  } else if (s.what == "server") {
    data = datagram(uint64_t{1} << 63 | 5);
  } else {
    data = datagram(std::stoull(s.what));
  }
  Roam r = admitClient(track, &client, &local, source(s.from), SockAddr(), data,
                       at(s.at));
  std::string who = "-";
  for (char c = 'A'; c <= 'Z'; ++c) {
    if (client.len > 0 && client == source(c)) who = std::string(1, c);
  }
  const char* verdict = r == Roam::kCurrent ? "current "
                        : r == Roam::kMoved ? "moved "
                                            : "refused ";
  return verdict + who;
}

// The real client A's stream begun: 0 to 3 at two a second, so it has
// shown its consecutive numbers and was last heard at 1.5 s.
std::vector<Step> begun(std::vector<Step> then) {
  std::vector<Step> steps = {{0, 'A', "0", "moved A"},
                             {0.5, 'A', "1", "current A"},
                             {1, 'A', "2", "current A"},
                             {1.5, 'A', "3", "current A"}};
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

TEST(AdmitClient, Scripts) {
  struct Case {
    const char* name;
    // A session reloaded at 0 s with client A: nullptr for none, "-" from
    // a file without numbers, else A's highest and "/SECONDS" since it
    // was seen (none: just now), and " held SECONDS", how long A had
    // carried the stream (none: a file that did not keep it).
    const char* reloaded;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the first client must look like a stream's start",
       nullptr,
       {{0, 'A', "short", "refused -"},
        {0, 'A', "server", "refused -"},
        {0, 'A', "1024", "refused -"},
        {0, 'A', "3", "moved A"},
        // The current client is always relayed, even what is no Mosh datagram.
        {0, 'A', "short", "current A"},
        {0, 'A', "2", "current A"}}},
      {"a new source needs the next numbers, within the window",
       nullptr,
       {{0, 'A', "0", "moved A"},
        // Jumps past the step, each after a quiet second.
        {1, 'A', "1000", "current A"},
        {2, 'A', "2000", "current A"},
        {3, 'B', "2000", "refused A"},  // a replay
        {3, 'B', "1999", "refused A"},
        {3, 'B', "3029", "refused A"},  // past 1024 plus 4 a second
        {3, 'B', "short", "refused A"},
        {3, 'B', "server", "refused A"},
        {3, 'B', "3028", "moved B"},
        // The number B reached now bounds the next move, and the stream
        // must have been quiet for a second before it.
        {3.5, 'C', "3029", "refused B"},
        {4, 'C', "3028", "refused B"},
        {4, 'C', "3029", "moved C"}}},
      {"a young session: a sweep at the stream's start, then the attacker's "
       "own numbers",
       nullptr,
       begun({{1.6, 'X', "0", "refused A"},
              {2, 'A', "4", "current A"},
              // Quiet long enough, but the stream has shown its numbers.
              {3.1, 'X', "0", "refused A"},
              {3.2, 'X', "1", "refused A"},
              {3.25, 'X', "2", "refused A"},
              {3.3, 'A', "5", "current A"}})},
      {"an impostor first at a new session does not lock the client out",
       nullptr,
       {{0, 'X', "1023", "moved X"},
        {0, 'A', "0", "refused X"},
        {1, 'A', "0", "moved A"},
        {1, 'A', "1", "current A"},
        {1, 'A', "2", "current A"},
        // Past the stream's start, a low number no longer moves it.
        {3, 'Y', "0", "refused A"},
        {3, 'X', "1", "refused A"}}},
      {"a forger that won once loses at the real client's next datagram and "
       "does not come back",
       nullptr,
       begun(
           {// A lucky guess in a gap of the real client's.
            {3, 'X', "5", "moved X"},
            {3.05, 'X', "6", "current X"},
            {3.2, 'A', "4", "moved A"},
            // Its own next numbers are ahead, but it must now wait for
            // two quiet seconds, which a live client does not leave.
            {3.3, 'X', "7", "refused A"},
            {5, 'X', "8", "refused A"},
            {5.1, 'A', "5", "current A"},
            // In a longer gap it wins once more, and the wait doubles.
            {7.2, 'X', "9", "moved X"},
            {7.3, 'A', "6", "moved A"},
            {10.3, 'A', "7", "current A"},
            {13.2, 'X', "10",
             "refused A"},  // 2.9 s: under the wait
                            // Ten minutes later the wait is two seconds again.
            {607, 'A', "8", "current A"},
            {609.5, 'X', "11", "moved X"}})},
      {"a real move waits for a quiet second", nullptr,
       begun({{1.6, 'B', "5", "refused A"},
              {2.5, 'B', "6", "moved B"},
              // A late one from the old address takes it back (it cannot be
              // told from the real client after a forger's guess), and the
              // next move waits for two quiet seconds.
              {2.6, 'A', "4", "moved A"},
              {3, 'B', "7", "refused A"},
              {4.6, 'B', "8", "moved B"},
              // A laptop back after an hour, far on in its count.
              {3603, 'C', "9000", "moved C"}})},
      {"a chain of forged moves cannot push out the client that held the "
       "stream longest",
       nullptr,
       {{0, 'A', "0", "moved A"},
        {50, 'A', "1000", "current A"},
        {100, 'A', "2000", "current A"},
        {101, 'B', "2001", "moved B"},
        {102, 'C', "2002", "moved C"},
        {103, 'D', "2003", "moved D"},
        {104, 'E', "2004", "moved E"},
        {105, 'F', "2005", "moved F"},
        {106, 'G', "2006", "moved G"},
        {107, 'H', "2007", "moved H"},
        {108, 'I', "2008", "moved I"},
        {109, 'J', "2009", "moved J"},
        {110, 'K', "2010", "moved K"},
        // A comes back at once from its own numbers.
        {110, 'A', "2001", "moved A"}}},
      {"from the current client, the window bounds how far the highest grows",
       nullptr,
       {{0, 'A', "0", "moved A"},
        {0, 'A', "999999", "current A"},  // relayed, but not believed
        {1, 'B', "1024", "moved B"}}},
      {"the window grows while the client is quiet",
       nullptr,
       {{0, 'A', "0", "moved A"},
        {0, 'A', "5000", "current A"},
        {1, 'A', "1024", "current A"},
        {2, 'A', "2048", "current A"},
        {3600, 'B', "2048", "refused A"},
        {3600, 'B', "16000", "moved B"},  // 16000 - 2048 <= 1024 + 4 * 3598
        {3601, 'C', "35000", "refused B"}}},
      {"the client moved away from comes back where its stream left off",
       nullptr,
       {{0, 'A', "0", "moved A"},
        {0, 'A', "2000", "current A"},  // relayed, but too far to count
        {1, 'A', "1000", "current A"},
        {2, 'A', "1500", "current A"},
        // A forged datagram at the window's top (1024 and 4 for the second
        // of quiet) wins the stream...
        {3, 'X', "2528", "moved X"},
        // ...until the real client's next one; replays do not.
        {3, 'A', "1500", "refused X"},
        {3, 'A', "1501", "moved A"},
        {4, 'X', "2529", "refused A"},
        {4, 'A', "1502", "current A"}}},
      {"after a move, a number near the stream's start no longer takes it",
       nullptr,
       begun({{2.6, 'B', "5", "moved B"},
              // B has shown one number only, but the stream has shown its
              // consecutive numbers before: a sweep of its start is refused.
              {3.7, 'X', "0", "refused B"},
              {4, 'B', "6", "current B"}})},
      {"after a move, a stream that carried numbers past the window is not "
       "taken by one below it",
       "5000",
       {{0.5, 'A', "5001", "current A"},
        {1.6, 'B', "5003", "moved B"},
        {2.7, 'X', "0", "refused B"},
        {2.8, 'X', "1023", "refused B"},
        {3, 'B', "5004", "current B"}}},
      {"after a loss, a number near the stream's start no longer takes it",
       nullptr,
       begun({{2, 'A', "9", "current A"},  // 4 to 8 lost
              {3.1, 'X', "0", "refused A"},
              {3.2, 'X', "8", "refused A"}})},
      {"forged datagrams from the client's own address grow the highest by a "
       "step each, not the window",
       nullptr,
       begun({{1.6, 'A', "1027", "current A"},
              {1.6, 'A', "2051", "current A"},
              {1.6, 'A', "3075", "current A"},
              {2.7, 'X', "3076", "refused A"},
              {2.8, 'A', "4", "current A"},
              {2.9, 'A', "5", "current A"}})},
      {"a client that lost the stream and still sends a second later gets it "
       "back, even below a highest forged upwards in steps",
       nullptr,
       {{0, 'A', "0", "moved A"},
        {1, 'A', "1", "current A"},
        {2, 'A', "2", "current A"},
        {3, 'A', "3", "current A"},
        // A chain within the step from A's address, then the attacker's own.
        {3.1, 'A', "60", "current A"},
        {3.1, 'A', "120", "current A"},
        {3.1, 'A', "180", "current A"},
        {4.2, 'X', "181", "moved X"},
        {4.3, 'A', "4", "refused X"},  // late, as a datagram of before
        {6.3, 'A', "5", "moved A"},
        // The attacker, still sending, does not get it back that way, nor
        // while the client goes on sending.
        {7.3, 'A', "6", "current A"},
        {8.4, 'X', "182", "refused A"},
        {8.5, 'A', "7", "current A"}}},
      {"a client back from an outage at its old address catches up after a "
       "quiet second",
       nullptr,
       begun({{1.7, 'A', "500", "current A"},  // not yet believed
              {3, 'A', "501", "current A"},    // believed: quiet since 1.5 s
              {4.1, 'X', "400", "refused A"},
              {4.2, 'X', "1525", "moved X"}})},
      {"after a restart the client's standing is kept: a right guess is "
       "undone at the client's next datagram",
       "2000/2 held 3600",
       {{0, 'X', "2300", "moved X"},
        {0.5, 'A', "2201", "moved A"},
        {1, 'X', "2301", "refused A"}}},
      {"after a restart without a standing, a right guess keeps the stream",
       "2000/2",
       {{0, 'X', "2300", "moved X"}, {0.5, 'A', "2201", "refused X"}}},
      {"after a restart the number is kept: no source takes the stream "
       "without it",
       "2000",
       {{0, 'B', "0", "refused A"},
        {2, 'B', "77777", "refused A"},
        {2, 'B', "2000", "refused A"},
        {2, 'A', "2001", "current A"},
        {2.5, 'B', "2002", "refused A"},
        {3.5, 'B', "2002", "moved B"}}},
      {"after a restart the quiet and the window count from when the number "
       "was seen",
       "2000/2",  // seen 2 s before the restart: 1024 + 8
       {{0, 'B', "3033", "refused A"}, {0, 'B', "3032", "moved B"}}},
      {"after a restart from a file without numbers, the client of before "
       "is current at once",
       "-",
       {{0, 'A', "55555", "current A"},
        {0.5, 'B', "55556", "refused A"},
        {1.5, 'B', "55555", "refused A"},
        {1.5, 'B', "55556", "moved B"}}},
      {"after a restart from a file without numbers, a silent client's "
       "session goes to the first source after a quiet second",
       "-",
       {{0.5, 'B', "77777", "refused A"},
        {1, 'B', "short", "refused A"},
        {1, 'B', "77777", "moved B"},
        {1.5, 'C', "77778", "refused B"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTrack track;
    SockAddr client, local;
    if (c.reloaded != nullptr) {
      client = source('A');
      const std::string r = c.reloaded;
      std::optional<uint64_t> highest;
      if (r != "-") highest = std::stoull(r);
      size_t slash = r.find('/');
      seconds age(slash == r.npos ? 0 : std::stoi(r.substr(slash + 1)));
      size_t held_at = r.find(" held ");
      seconds held(held_at == r.npos ? 0 : std::stoi(r.substr(held_at + 6)));
      track = reloadedTrack(highest, age, at(0), held);
    }
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::to_string(s.at) + "s from " + s.from + ": " + s.what);
      EXPECT_EQ(run(track, client, local, s), s.want);
    }
  }
}

TEST(ClientSequence, ReadsTheNonce) {
  EXPECT_EQ(clientSequence(datagram(0x0123456789abcdefULL)),
            0x0123456789abcdefULL);
  EXPECT_EQ(clientSequence(datagram(0x8000000000000001ULL)), std::nullopt);
  const std::string seven(7, '\0');
  EXPECT_EQ(clientSequence(seven), std::nullopt);
  const std::string eight(8, '\0');
  EXPECT_EQ(clientSequence(eight), 0u);
}

}  // namespace
}  // namespace ferrylink
