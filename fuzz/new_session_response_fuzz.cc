// Fuzzes the decoding of a NewSessionResponse, which tells the helper where
// its Mosh client connects: whatever decodes must re-encode to the same
// address, presence included.
#include <stddef.h>
#include <stdint.h>

#include "fuzz/fuzz_check.h"
#include "proto/ferrylink.h"

namespace {

bool same(const ferrylink::proto::NewSessionResponse& a,
          const ferrylink::proto::NewSessionResponse& b) {
  const ferrylink::proto::Address& x = a.client_addr();
  const ferrylink::proto::Address& y = b.client_addr();
  return a.has_client_addr() == b.has_client_addr() &&
         x.has_host() == y.has_host() && x.host() == y.host() &&
         x.has_port() == y.has_port() && x.port() == y.port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrylink;
  proto::NewSessionResponse r;
  (void)checkRoundTrip(asText(data, size), same, &r);
  return 0;
}
