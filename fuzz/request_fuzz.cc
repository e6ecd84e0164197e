// Fuzzes the proxy server's decoding of a Request: whatever decodes must
// re-encode to the same fields, and its header plus its message must be the
// whole encoding, as the helper sends it in two pieces.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "proto/ferrylink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrylink;
  proto::Request r;
  if (!checkRoundTrip(asText(data, size), sameEnvelope<proto::Request>, &r)) {
    return 0;
  }
  // On the stack and exactly the documented bound, so a longer header is
  // caught.
  char header[proto::Request::kMaxHeaderSize];
  const size_t n = r.SerializeHeaderTo(header);
  fuzzCheck(n <= sizeof header, "the header is over kMaxHeaderSize");
  fuzzCheck(std::string(header, n) + std::string(r.message()) ==
                r.SerializeAsString(),
            "header plus message is not the encoding");
  return 0;
}
