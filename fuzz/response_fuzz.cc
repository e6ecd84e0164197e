// Fuzzes the helper's decoding of the proxy server's Response: whatever
// decodes must re-encode to bytes that decode to the same fields.
#include <stddef.h>
#include <stdint.h>

#include "fuzz/fuzz_check.h"
#include "proto/ferrylink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrylink;
  proto::Response r;
  (void)checkRoundTrip(asText(data, size), sameEnvelope<proto::Response>, &r);
  return 0;
}
