// Tests for what the proxy server reports of itself at start.
#include "proxy/server.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrylink {
namespace {

// The kernel grants twice the size asked when it grants it all; the line
// names only the sockets that got less.
TEST(ShortBuffersLine, NamesOnlyWhatFellShort) {
  struct Case {
    const char* name;
    BufferSizes listen;
    BufferSizes port;
    std::string want;
  };
  const std::string advice =
      "): raise net.core.rmem_max and net.core.wmem_max, or give the proxy "
      "CAP_NET_ADMIN";
  const Case cases[] = {
      {"all granted", {16777216, 16777216}, {524288, 524288}, ""},
      {"forced past the limits", {16777216, 16777216, true},
       {524288, 524288, true}, ""},
      {"listening capped", {8388608, 8388608}, {524288, 524288},
       "socket buffers smaller than asked (8388608 bytes listening" + advice},
      {"send side of a port capped", {16777216, 16777216}, {524288, 425984},
       "socket buffers smaller than asked (262144 bytes per port" + advice},
      {"both capped", {425984, 425984}, {425984, 425984},
       "socket buffers smaller than asked (8388608 bytes listening, 262144 "
       "per port" +
           advice},
      // The probe socket could not be opened: nothing is known granted.
      {"port unknown", {16777216, 16777216}, {}, 
       "socket buffers smaller than asked (262144 bytes per port" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortBuffersLine(c.listen, 8388608, c.port, 262144), c.want);
  }
  // The largest size -listen-buffer takes, granted in full: twice it is
  // past INT_MAX.
  const int max = 1 << 30;
  EXPECT_EQ(shortBuffersLine({max, max}, max, {524288, 524288}, 262144),
            "socket buffers smaller than asked (1073741824 bytes listening" +
                advice);
}

}  // namespace
}  // namespace ferrylink
