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
  int at;
  char from;
  std::string what;
  std::string want;
};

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
  SteadyTime now = SteadyTime() + seconds(s.at);
  Roam r = admitClient(track, &client, &local, source(s.from), SockAddr(), data,
                       now);
  std::string who = "-";
  for (char c = 'A'; c <= 'Z'; ++c) {
    if (client.len > 0 && client == source(c)) who = std::string(1, c);
  }
  const char* verdict = r == Roam::kCurrent ? "current "
                        : r == Roam::kMoved ? "moved "
                                            : "refused ";
  return verdict + who;
}

TEST(AdmitClient, Scripts) {
  struct Case {
    const char* name;
    bool reloaded;  // a session reloaded after a restart, client A
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the first client must look like a stream's start",
       false,
       {{0, 'A', "short", "refused -"},
        {0, 'A', "server", "refused -"},
        {0, 'A', "1024", "refused -"},
        {0, 'A', "3", "moved A"},
        // The current client is always relayed, even what is no Mosh datagram.
        {0, 'A', "short", "current A"},
        {0, 'A', "2", "current A"}}},
      {"a new source needs the next numbers, within the window",
       false,
       {{0, 'A', "0", "moved A"},
        {0, 'A', "1000", "current A"},
        {0, 'A', "2000", "current A"},
        {1, 'B', "2000", "refused A"},  // a replay
        {1, 'B', "1999", "refused A"},
        {1, 'B', "3029", "refused A"},  // past 1024 plus 4 a second
        {1, 'B', "short", "refused A"},
        {1, 'B', "server", "refused A"},
        {1, 'B', "3028", "moved B"},
        // The number B reached now bounds the next move, and a new source
        // may take the session once a second at most.
        {2, 'C', "3028", "refused B"},
        {2, 'C', "3029", "moved C"}}},
      {"forged moves cannot push the real client out of the past clients",
       false,
       {{0, 'A', "0", "moved A"},
        {0, 'A', "1000", "current A"},
        {0, 'A', "2000", "current A"},
        // A lucky guess, followed at once by a chain the forger can
        // compute from its own numbers: only the first moves.
        {0, 'X', "2500", "moved X"},
        {0, 'Y', "3000", "refused X"},
        {1, 'Y', "3000", "moved Y"},
        {2, 'Z', "3500", "moved Z"},
        {3, 'A', "2001", "moved A"},
        // Its own past numbers still count for a returning forger.
        {3, 'X', "2500", "refused A"},
        {3, 'X', "2501", "moved X"},
        {3, 'A', "2002", "moved A"}}},
      {"a client quiet through eight moves is forgotten",
       false,
       {{0, 'A', "0", "moved A"},
        {0, 'A', "1000", "current A"},
        {0, 'A', "2000", "current A"},
        {1, 'B', "2001", "moved B"},
        {2, 'C', "2002", "moved C"},
        {3, 'D', "2003", "moved D"},
        {4, 'E', "2004", "moved E"},
        {5, 'F', "2005", "moved F"},
        {6, 'G', "2006", "moved G"},
        {7, 'H', "2007", "moved H"},
        {8, 'I', "2008", "moved I"},
        {9, 'B', "2002", "moved B"},  // seven moves ago: still known
        {10, 'J', "2100", "moved J"},
        {11, 'A', "2003", "refused J"}}},
      {"from the current client, the window bounds how far the highest grows",
       false,
       {{0, 'A', "0", "moved A"},
        {0, 'A', "999999", "current A"},  // relayed, but not believed
        {0, 'B', "1024", "moved B"}}},
      {"the window grows while the client is quiet",
       false,
       {{0, 'A', "0", "moved A"},
        {0, 'A', "5000", "current A"},
        {0, 'A', "1024", "current A"},
        {0, 'A', "2048", "current A"},
        {3600, 'B', "2048", "refused A"},
        {3600, 'B', "16000", "moved B"},  // 16000 - 2048 <= 1024 + 4 * 3600
        {3600, 'C', "35000", "refused B"}}},
      {"the client moved away from comes back where its stream left off",
       false,
       {{0, 'A', "0", "moved A"},
        {0, 'A', "2000", "current A"},  // relayed, but too far to count
        {0, 'A', "1000", "current A"},
        {0, 'A', "1500", "current A"},
        // A forged datagram at the window's top (1024 and 4 for the second
        // of quiet) wins the stream...
        {1, 'X', "2528", "moved X"},
        // ...until the real client's next one; replays do not.
        {1, 'A', "1500", "refused X"},
        {1, 'A', "1501", "moved A"},
        {2, 'X', "2529", "moved X"},
        {2, 'A', "1502", "moved A"}}},
      {"an impostor first at a new session does not lock the client out",
       false,
       {{0, 'X', "1023", "moved X"},
        {0, 'A', "0", "moved A"},
        {0, 'A', "1000", "current A"},
        {0, 'A', "1100", "current A"},
        // Past the stream's start, a low number no longer moves it.
        {0, 'Y', "5", "refused A"}}},
      {"after a restart, the first datagram from any source is taken",
       true,
       {{0, 'B', "short", "refused A"},
        {0, 'B', "77777", "moved B"},
        {0, 'C', "77777", "refused B"},
        // The client of before comes back whatever B claimed.
        {0, 'A', "5", "moved A"},
        {0, 'A', "6", "current A"},
        {0, 'B', "77777", "refused A"},
        {0, 'B', "77778", "moved B"}}},
      {"after a restart, the client of before is current at once",
       true,
       {{0, 'A', "55555", "current A"},
        {0, 'B', "55555", "refused A"},
        {0, 'B', "55556", "moved B"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTrack track;
    SockAddr client = c.reloaded ? source('A') : SockAddr(), local;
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
