// The request guard under a flood of forged networks: the cost of a request
// from a new network once the rate limiter's table is at its cap, and of a
// refusal counted in the "other networks" summary.
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "proxy/guard.h"

namespace ferrylink {
namespace {

// A distinct IPv4 source for each `i`.
SockAddr source(uint32_t i) {
  SockAddr a;
  a.storage.v4.sin_family = AF_INET;
  a.storage.v4.sin_addr.s_addr = htonl(0x0a000000u + i);
  a.storage.v4.sin_port = htons(1);
  a.len = sizeof(sockaddr_in);
  return a;
}

void BM_NewNetworkAtTheCap(benchmark::State& state) {
  RequestLimiter limiter(RateLimit{1, 16, 32, 64});
  const SteadyTime now = SteadyTime() + std::chrono::seconds(1);
  uint32_t i = 0;
  for (; i < kMaxTrackedNetworks; ++i) (void)limiter.Take(source(i), now);
  for (auto _ : state) benchmark::DoNotOptimize(limiter.Take(source(i++), now));
}
BENCHMARK(BM_NewNetworkAtTheCap);

void BM_RefusalFromAnotherNetwork(benchmark::State& state) {
  RefusalLog log;
  const SteadyTime now = SteadyTime();
  uint32_t i = 0;
  for (auto _ : state) {
    SockAddr a = source(i++);
    benchmark::DoNotOptimize(
        log.Refused(a, networkOf(a, 32, 64), "too many requests", now));
  }
}
BENCHMARK(BM_RefusalFromAnotherNetwork);

// The process's resident memory, in KiB, from /proc/self/status.
double residentKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atof(line + 6);
  }
  fclose(f);
  return kib;
}

// What 400,000 refusals from distinct networks in one period add to the
// process's memory: the "other networks" record is bounded.
void BM_RefusalRecordGrowth(benchmark::State& state) {
  for (auto _ : state) {
    RefusalLog log;
    const double before = residentKiB();
    for (uint32_t i = 0; i < 400000; ++i) {
      SockAddr a = source(i);
      (void)log.Refused(a, networkOf(a, 32, 64), "too many requests",
                        SteadyTime());
    }
    state.counters["rss_growth_KiB"] = residentKiB() - before;
  }
}
BENCHMARK(BM_RefusalRecordGrowth)->Iterations(1);

}  // namespace
}  // namespace ferrylink

BENCHMARK_MAIN();
