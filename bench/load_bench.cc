// The load benchmark: which paced rate first loses datagrams through
// ferrylink-proxy on this machine. N sessions (200) carry 1,200-byte
// datagrams both ways, the sessions and the two directions taken in turn,
// at a total rate that grows by a step (from 40,000 to 300,000 a second)
// until a run loses one. Each run starts a fresh proxy and prints one line:
// what was sent, lost and corrupted, the proxy's share of a core, the rate
// achieved, and the kernel's drops (the proxy's count and the system's).
//
//   load_bench --proxy PATH [--sessions N] [--seconds S] [--from RATE]
//              [--to RATE] [--step RATE]
#include "bench/load.h"
#include "bench/servers.h"

namespace ferrylink::bench {
namespace {

constexpr uint16_t kListenPort = 46999;

struct Options {
  Setup setup;
  std::string out;  // unused: the lines go to stdout
  std::vector<int> sessions = {200};
  double seconds = 5;
  int from = 40000, to = 300000, step = 20000;
};

// The proxy's kernel_drops counter from its summary (SIGUSR1), or -1.
long kernelDrops(pid_t proxy, const std::string& log) {
  kill(proxy, SIGUSR1);
  for (int i = 0; i < 50; ++i) {
    usleep(100 * 1000);
    const std::string text = readFile(log);
    const size_t at = text.rfind("stats:");
    if (at == std::string::npos || text.back() != '\n') continue;
    const size_t k = text.find(" kernel_drops=", at);
    if (k == std::string::npos) return -1;
    return std::atol(text.c_str() + k + 14);
  }
  return -1;
}

// One run at `rate` against a fresh proxy: sessions opened, each client
// heard once so that the proxy knows where the helper's datagrams go.
Outcome runAt(const Options& o, int rate) {
  const std::string log = "/tmp/ferrylink-load-bench.log";
  Setup setup = o.setup;
  setup.max_sessions = o.sessions[0] + 20;
  const pid_t proxy = startServer(setup, {"ferrylink-proxy", Kind::kFerry, 1},
                                  kListenPort, log);
  waitReady(Kind::kFerry, kListenPort);
  std::vector<Endpoints> ss =
      openSessions(Kind::kFerry, kListenPort, o.sessions[0]);
  // Nonce 0: the start of each client's stream.
  const std::string hello = std::string(kHeadAt, '\0') + "hello";
  for (Endpoints& s : ss) {
    bigBuffers(s.client);
    bigBuffers(s.end);
    send(s.client, hello.data(), hello.size(), 0);
    pollfd p{s.end, POLLIN, 0};
    char buf[2048];
    if (poll(&p, 1, 3000) != 1 || recv(s.end, buf, sizeof buf, 0) <= 0)
      die("a client's first datagram did not arrive");
  }
  std::vector<LoadEnds> ends;
  for (const Endpoints& s : ss) ends.push_back({s.end, s.client});
  Outcome out = runLoad(
      proxy, ends,
      [&](size_t session, uint32_t dir, std::string_view datagram) {
        send(dir == 0 ? ss[session].end : ss[session].client, datagram.data(),
             datagram.size(), 0);
      },
      rate, o.seconds);
  const long kernel_drops = kernelDrops(proxy, log);
  if (kernel_drops >= 0)
    out.stats["kernel_drops"] = static_cast<uint64_t>(kernel_drops);
  for (Endpoints& s : ss) {
    close(s.client);
    close(s.end);
  }
  stopProcess(proxy);
  return out;
}

}  // namespace
}  // namespace ferrylink::bench

int main(int argc, char** argv) {
  using namespace ferrylink::bench;
  Options o;
  o.setup.ports[0] = 47000;
  o.setup.ports[1] = 48499;
  const char* usage =
      "usage: load_bench --proxy PATH [--sessions N] [--seconds S] [--from "
      "RATE] "
      "[--to RATE] [--step RATE]";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (commonOption(a, value, o)) {
      continue;
    } else if (a == "--from") {
      o.from = std::atoi(value().c_str());
    } else if (a == "--to") {
      o.to = std::atoi(value().c_str());
    } else if (a == "--step") {
      o.step = std::atoi(value().c_str());
    } else {
      die(usage);
    }
  }
  if (o.setup.proxy.empty() || o.sessions.size() != 1 || o.step <= 0)
    die(usage);
  for (int rate = o.from; rate <= o.to; rate += o.step) {
    Outcome out = runAt(o, rate);
    std::printf("rate=%d %s\n", rate, out.Text().c_str());
    std::fflush(stdout);
    if (out.sent != out.received) break;
  }
  return 0;
}
