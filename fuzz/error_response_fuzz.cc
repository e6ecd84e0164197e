// Fuzzes the decoding of an ErrorResponse, the proxy server's explanation of
// a refusal: whatever decodes must re-encode to the same message.
#include <stddef.h>
#include <stdint.h>

#include "fuzz/fuzz_check.h"
#include "proto/ferrylink.h"

namespace {

bool same(const ferrylink::proto::ErrorResponse& a,
          const ferrylink::proto::ErrorResponse& b) {
  return a.has_message() == b.has_message() && a.message() == b.message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrylink;
  proto::ErrorResponse r;
  (void)checkRoundTrip(asText(data, size), same, &r);
  return 0;
}
