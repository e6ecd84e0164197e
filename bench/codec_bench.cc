// Costs on the relay's per-datagram path: decoding a PROXY_DATA response,
// encoding a data request's header, and matching mosh-server's output.
#include <benchmark/benchmark.h>

#include <string>

#include "helper.h"
#include "lines.h"
#include "proto/ferrylink.h"

namespace ferrylink {
namespace {

// Serializes a PROXY_DATA response whose message is `n` bytes of 'x'. The static payload is
// reassigned on each call, so it always holds exactly the last `n` asked for.
std::string dataResponse(size_t n) {
  proto::Response r;
  r.set_magic(proto::ProtocolMagic);
  r.set_type(proto::Response::PROXY_DATA);
  static std::string payload;
  payload.assign(n, 'x');
  r.set_message(payload);
  return r.SerializeAsString();
}

void BM_DecodeProxyDataResponse(benchmark::State& state) {
  // Built once, outside the timed loop, so only parsing is measured.
  const std::string wire = dataResponse(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    proto::Response r;
    benchmark::DoNotOptimize(r.ParseFromBytes(wire));
    benchmark::DoNotOptimize(r.message().data());
  }
  // Counts the whole encoded response, header included, so throughput reflects wire bytes and not
  // just the payload.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeProxyDataResponse)->Arg(0)->Arg(100)->Arg(1400)->Arg(2040);

void BM_EncodeDataRequestHeader(benchmark::State& state) {
  std::string payload(static_cast<size_t>(state.range(0)), 'y');
  proto::Request req;
  req.set_magic(proto::ProtocolMagic);
  req.set_type(proto::Request::PROXY_DATA);
  char head[proto::Request::kMaxHeaderSize];
  for (auto _ : state) {
    // Setting the message sits inside the loop, so its cost is timed along with the header
    // encoding.
    req.set_message(payload);
    benchmark::DoNotOptimize(req.SerializeHeaderTo(head));
  }
}
BENCHMARK(BM_EncodeDataRequestHeader)->Arg(100)->Arg(2048);

void BM_ConnectLineFromOutput(benchmark::State& state) {
  std::string out;
  for (int i = 0; i < 20; ++i) {
    out.append("mosh-server (mosh 1.4.0) banner line number ");
    out.append(std::to_string(i));
    out.append("\n");
  }
  // The connect line comes last, after 20 banner lines, so every line is split and tested before
  // the match.
  out.append("MOSH CONNECT 60001 AbCdEfGhIjKlMnOpQrSt+/\n");
  for (auto _ : state) {
    // A fresh splitter each iteration keeps no partial line from the previous pass.
    LineSplitter lines;
    std::string key;
    bool found = false;
    // Once `found` is true, the short-circuit skips matchConnectLine for any later lines.
    lines.Feed(out, [&](std::string_view l) { found = found || matchConnectLine(l, &key); });
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ConnectLineFromOutput);

}  // namespace
}  // namespace ferrylink

BENCHMARK_MAIN();
