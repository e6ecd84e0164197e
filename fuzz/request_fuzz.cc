// Fuzzes the proxy server's decoding of a Request: whatever decodes must
// re-encode to the same fields, and its header, its message and its trailer
// must be the whole encoding, as the helper sends it in three pieces.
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
  char trailer[proto::Request::kMaxTrailerSize];
  const size_t t = r.SerializeTrailerTo(trailer);
  fuzzCheck(t <= sizeof trailer, "the trailer is over kMaxTrailerSize");
  fuzzCheck(std::string(header, n) + std::string(r.message()) +
                    std::string(trailer, t) ==
                r.SerializeAsString(),
            "header, message and trailer are not the encoding");
  return 0;
}
