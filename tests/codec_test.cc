// Tests of the relay protocol codec: wire vectors for every decoding rule, the
// helper's request bytes, and agreement with protoc on proto/ferrylink.proto.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "proto/ferrylink.h"

namespace ferrylink::proto {
namespace {

// "08 92 21" -> the three bytes.
std::string fromHex(std::string_view hex) {
  // Spaces are skipped, and each pair of digits makes one byte with the first digit as the high
  // nibble. Only 0-9 and lowercase a-f are read, which matches what toHex writes.
  std::string out;
  int nibbles = 0;
  unsigned byte = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    byte =
        byte << 4 | static_cast<unsigned>(isdigit(c) ? c - '0' : c - 'a' + 10);
    // byte is reset after every second nibble, so the shift never carries bits from one byte into
    // the next.
    if (++nibbles % 2 == 0) {
      out.push_back(static_cast<char>(byte));
      byte = 0;
    }
  }
  return out;
}

// Writes the same lowercase, space-separated form that fromHex reads, so encoded bytes compare
// directly with the tables' hex and a mismatch prints readably.
std::string toHex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char buf[4];
    // Four chars hold the two digits and the terminator.
    snprintf(buf, sizeof buf, "%02x", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Printable ASCII as is, every other byte as \xNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // The quote and the backslash are escaped too, so the result reads unambiguously; a newline,
    // for example, becomes \x0a, as the binary-message row expects.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

void add(std::string* out, const std::string& field) {
  // Fields are joined by single spaces, with none before the first.
  if (!out->empty()) *out += ' ';
  *out += field;
}

std::string hexOf(uint64_t v) {
  char buf[17];
  // Sixteen digits with leading zeros, so a zero secret still shows as present and the fixed64
  // byte order is visible. The wire bytes 01 02 03 04 05 06 07 88, read least significant first,
  // give 8807060504030201.
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string orEmpty(std::string fields) {
  // A message with no field present prints as {}, which keeps an empty decode distinct from an
  // empty string.
  return fields.empty() ? "{}" : fields;
}

// The present fields, e.g. `magic=4242 type=PROXY_DATA message="ab"`.
template <typename M>
std::string envelopeFields(const M& m, std::string (*type_name)(int32_t)) {
  // Fields are listed in field-number order, whatever order they had on the wire, and only when
  // has_ reports them present. So an explicit zero or empty string shows up and an absent field
  // does not. type_name lets Request and Response each name values from their own enumeration.
  std::string out;
  if (m.has_magic()) add(&out, "magic=" + std::to_string(m.magic()));
  if (m.has_type()) add(&out, "type=" + type_name(m.type()));
  if (m.has_message()) add(&out, "message=" + quote(m.message()));
  if (m.has_source()) add(&out, "source=" + std::to_string(m.source()));
  if (m.has_secret()) add(&out, "secret=" + hexOf(m.secret()));
  return out;
}

std::string addressFields(const Address& m) {
  std::string out;
  if (m.has_host()) add(&out, "host=" + quote(m.host()));
  if (m.has_port()) add(&out, "port=" + std::to_string(m.port()));
  return out;
}

std::string describe(const Request& m) {
  return orEmpty(envelopeFields(m, RequestTypeName));
}
std::string describe(const Response& m) {
  return orEmpty(envelopeFields(m, ResponseTypeName));
}
std::string describe(const ErrorResponse& m) {
  return orEmpty(m.has_message() ? "message=" + quote(m.message()) : "");
}
std::string describe(const Address& m) { return orEmpty(addressFields(m)); }
std::string describe(const NewSessionResponse& m) {
  std::string out;
  // client_addr's own fields sit inside braces, so a present but empty sub-message prints as
  // client_addr={}.
  if (m.has_client_addr())
    add(&out, "client_addr={" + addressFields(m.client_addr()) + "}");
  if (m.has_secret()) add(&out, "secret=" + hexOf(m.secret()));
  return orEmpty(out);
}

// ParseFromBytes returns only a bool, so every failed parse gives this one text. The table spells
// it out as kE, and the two must agree for the failure rows to pass.
const std::string kWantError = std::string("error: ") + kParseError;

// Decodes from a heap copy of exactly the input's size, so that reading one
// byte too far is caught by the address sanitizer.
template <typename M>
std::string decode(std::string_view bytes) {
  std::vector<char> exact(bytes.begin(), bytes.end());
  M m;
  if (!m.ParseFromBytes(std::string_view(exact.data(), exact.size()))) {
    return kWantError;
  }
  return describe(m);
}

// decode picks the message type to parse the bytes as; want is that message's describe text, or
// kE.
struct DecodeCase {
  const char* name;
  std::string (*decode)(std::string_view);
  const char* hex;
  const char* want;
};

// Short names keep each table row on one line; each one points to a single instance of decode.
constexpr auto kResponse = decode<Response>;
constexpr auto kRequest = decode<Request>;
constexpr auto kNewSession = decode<NewSessionResponse>;
constexpr auto kError = decode<ErrorResponse>;
constexpr auto kAddress = decode<Address>;
constexpr char kE[] = "error: proto: cannot parse invalid wire-format data";

// The bytes follow the protobuf wire format. A tag is the field number times 8 plus the wire type,
// so 08 is field 1 varint, 10 field 2 varint, 1a field 3 length-delimited, 20 field 4 varint and
// 29 field 5 fixed64. A varint stores seven bits per byte, low group first: 92 21 is 0x12 +
// 0x21*128 = 4242. A field sent with the wrong wire type is skipped like an unknown field, int32
// values keep their low 32 bits, a repeated scalar takes its last value, and repeated sub-messages
// merge.
const DecodeCase kDecodeCases[] = {
    // Valid encodings, canonical and odd.
    {"empty datagram", kResponse, "", "{}"},
    {"canonical", kResponse, "08 92 21 10 02 1a 02 61 62",
     "magic=4242 type=PROXY_DATA message=\"ab\""},
    {"fields in reverse order", kResponse, "1a 02 61 62 10 02 08 92 21",
     "magic=4242 type=PROXY_DATA message=\"ab\""},
    {"type not in the enumeration", kResponse, "08 92 21 10 07",
     "magic=4242 type=7"},
    {"PROXY_DATA without message", kResponse, "08 92 21 10 02",
     "magic=4242 type=PROXY_DATA"},
    {"present empty message", kResponse, "1a 00", "message=\"\""},
    {"binary message", kResponse, "1a 03 00 ff 0a",
     "message=\"\\x00\\xff\\x0a\""},
    {"overlong varint", kResponse, "08 92 a1 80 80 00", "magic=4242"},
    {"ten-byte varint of zero", kResponse, "10 80 80 80 80 80 80 80 80 80 00",
     "type=ERROR"},
    {"ten-byte varint of -1", kResponse, "10 ff ff ff ff ff ff ff ff ff 01",
     "type=-1"},
    {"five-byte -1 keeps the low 32 bits", kResponse, "10 ff ff ff ff 0f",
     "type=-1"},
    {"magic 4242 plus 2^32", kResponse, "08 92 a1 80 80 10", "magic=4242"},
    {"overlong tag", kResponse, "88 80 80 00 92 21", "magic=4242"},
    {"last scalar wins", kResponse, "08 01 10 01 08 92 21 10 02",
     "magic=4242 type=PROXY_DATA"},
    {"last message wins", kResponse, "1a 01 61 1a 01 62", "message=\"b\""},
    {"source", kResponse, "08 92 21 10 02 1a 01 61 20 03",
     "magic=4242 type=PROXY_DATA message=\"a\" source=3"},
    {"source before the message", kResponse, "20 81 01 10 02 1a 00",
     "type=PROXY_DATA message=\"\" source=129"},
    {"source keeps the low 32 bits", kResponse, "20 87 80 80 80 10",
     "source=7"},
    {"largest source", kResponse, "20 ff ff ff ff 0f", "source=4294967295"},
    {"source 0 is present", kResponse, "20 00", "source=0"},
    {"last source wins", kResponse, "20 01 20 02", "source=2"},
    {"source as length-delimited is skipped", kResponse, "22 01 05 08 92 21",
     "magic=4242"},
    {"source as fixed32 is skipped", kResponse, "25 01 00 00 00", "{}"},
    {"unknown varint", kResponse, "28 05 08 92 21", "magic=4242"},
    {"secret, least significant byte first", kResponse,
     "08 92 21 10 02 1a 01 61 20 03 29 01 02 03 04 05 06 07 88",
     "magic=4242 type=PROXY_DATA message=\"a\" source=3 "
     "secret=8807060504030201"},
    {"secret 0 is present", kResponse, "29 00 00 00 00 00 00 00 00",
     "secret=0000000000000000"},
    {"secret as varint is skipped", kResponse, "28 05 08 92 21", "magic=4242"},
    {"secret cut short", kResponse, "29 01 02 03", kE},
    {"unknown fixed64", kResponse, "31 01 02 03 04 05 06 07 08 08 92 21",
     "magic=4242"},
    {"unknown length-delimited, contents not checked", kResponse,
     "2a 02 ff 0e 08 92 21", "magic=4242"},
    {"unknown group", kResponse, "2b 08 01 1a 01 61 2c 08 92 21", "magic=4242"},
    {"unknown nested groups", kResponse, "2b 33 20 01 34 3b 3c 2c 10 02",
     "type=PROXY_DATA"},
    {"unknown fixed32", kResponse, "2d 01 02 03 04 08 92 21", "magic=4242"},
    {"largest field number", kResponse, "f8 ff ff ff 0f 01 08 92 21",
     "magic=4242"},
    {"magic as length-delimited is skipped", kResponse, "0a 02 92 21", "{}"},
    {"magic as fixed32 is skipped", kResponse, "0d 92 10 00 00", "{}"},
    {"type as group is skipped", kResponse, "13 08 01 14", "{}"},
    {"message as varint is skipped", kResponse, "18 05 08 92 21", "magic=4242"},
    {"message as fixed64 is skipped", kResponse, "19 01 02 03 04 05 06 07 08",
     "{}"},

    // Malformed input.
    {"varint cut short", kResponse, "08 92", kE},
    {"tag cut short", kResponse, "08 92 21 88", kE},
    {"tag without value", kResponse, "08", kE},
    {"eleven-byte varint", kResponse, "10 80 80 80 80 80 80 80 80 80 80 00",
     kE},
    {"tenth varint byte above 1", kResponse, "10 ff ff ff ff ff ff ff ff ff 02",
     kE},
    {"length past the end", kResponse, "1a 03 61 62", kE},
    {"length near 2^64", kResponse, "1a ff ff ff ff ff ff ff ff ff 01 61", kE},
    {"length that would wrap back to the start", kResponse,
     "1a f5 ff ff ff ff ff ff ff ff 01", kE},
    {"length cut short", kResponse, "1a", kE},
    {"fixed64 cut short", kResponse, "21 01 02 03 04 05 06 07", kE},
    {"fixed32 cut short", kResponse, "25 01 02 03", kE},
    {"field number 0", kResponse, "00 00", kE},
    {"field number 0 length-delimited", kResponse, "02 00", kE},
    {"field number above 536870911", kResponse, "80 80 80 80 10 00", kE},
    {"field number past 32 bits", kResponse, "88 80 80 80 80 01 00", kE},
    {"wire type 6", kResponse, "0e 00", kE},
    {"wire type 7", kResponse, "0f 00", kE},
    {"end group with no open group", kResponse, "08 92 21 0c", kE},
    {"group closed by another number", kResponse, "1b 24", kE},
    {"inner group closed by the outer number", kResponse, "1b 23 1c 24", kE},
    {"unterminated group", kResponse, "1b 08 01", kE},
    {"malformed field in a group", kResponse, "1b 0e 1c", kE},
    {"wrong wire type that is malformed", kResponse, "0d 92 10", kE},

    {"request", kRequest, "08 92 21 10 01 1a 02 61 62",
     "magic=4242 type=PROXY_DATA message=\"ab\""},
    {"request of unknown type", kRequest, "08 92 21 10 02",
     "magic=4242 type=2"},
    {"request naming a source", kRequest, "08 92 21 10 01 1a 02 61 62 20 01",
     "magic=4242 type=PROXY_DATA message=\"ab\" source=1"},
    {"keepalive naming a source", kRequest, "08 92 21 10 01 20 08",
     "magic=4242 type=PROXY_DATA source=8"},
    {"request cut short", kRequest, "08 92 21 10", kE},

    {"new session", kNewSession, "0a 0b 0a 05 31 2e 32 2e 33 10 e1 d4 03",
     "client_addr={host=\"1.2.3\" port=60001}"},
    {"no client_addr", kNewSession, "", "{}"},
    {"empty client_addr", kNewSession, "0a 00", "client_addr={}"},
    {"client_addr occurrences merge", kNewSession, "0a 03 0a 01 61 0a 02 10 07",
     "client_addr={host=\"a\" port=7}"},
    {"later client_addr overrides what it carries", kNewSession,
     "0a 05 0a 01 61 10 07 0a 03 0a 01 62", "client_addr={host=\"b\" port=7}"},
    {"port keeps the low 32 bits", kNewSession, "0a 06 10 85 80 80 80 10",
     "client_addr={port=5}"},
    {"port of -1", kNewSession, "0a 0b 10 ff ff ff ff ff ff ff ff ff 01",
     "client_addr={port=4294967295}"},
    {"host not UTF-8", kNewSession, "0a 04 0a 02 ff fe",
     "client_addr={host=\"\\xff\\xfe\"}"},
    {"client_addr as varint is skipped", kNewSession, "08 05", "{}"},
    {"secret after client_addr", kNewSession,
     "0a 02 10 07 11 ff 00 00 00 00 00 00 01",
     "client_addr={port=7} secret=01000000000000ff"},
    {"secret as length-delimited is skipped", kNewSession, "12 01 00", "{}"},
    {"client_addr with unknown fields", kNewSession, "0a 06 18 01 10 07 20 02",
     "client_addr={port=7}"},
    {"malformed client_addr", kNewSession, "0a 02 10 80", kE},
    {"client_addr with stray end group", kNewSession, "0a 01 0c", kE},
    {"malformed client_addr after a good one", kNewSession,
     "0a 02 10 07 0a 01 0e", kE},
    {"client_addr past the end", kNewSession, "0a 05 10 07", kE},

    {"error message", kError, "0a 03 62 61 64", "message=\"bad\""},
    {"error message not UTF-8", kError, "0a 02 c3 28", "message=\"\\xc3(\""},
    {"empty error", kError, "", "{}"},
    {"error message as varint is skipped", kError, "08 01", "{}"},
    {"error message past the end", kError, "0a 05 61", kE},

    {"address", kAddress, "0a 01 68 10 16", "host=\"h\" port=22"},
    {"address cut short", kAddress, "0a 01 68 10", kE},
};

// The malformed rows test these limits. A varint longer than ten bytes, or one whose tenth byte is
// above 1, needs more than 64 bits. Field number 0, numbers above 2^29-1, and wire types 6 and 7
// are refused. A group must close with its own number. A length is checked against the bytes left,
// with no wrap past the end.
TEST(Decode, WireVectors) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.hex);
    EXPECT_EQ(c.decode(fromHex(c.hex)), c.want);
  }
}

// An absent field reads as zero, as empty, or as the first enum value ERROR, and an absent
// client_addr reads as an empty Address. Reading needs no check first; has_ is what tells absent
// from default.
TEST(DecodeResponse, AbsentFieldsReadTheirDefaults) {
  Response r;
  ASSERT_TRUE(r.ParseFromBytes(""));
  EXPECT_FALSE(r.has_magic() || r.has_type() || r.has_message());
  EXPECT_EQ(r.magic(), 0);
  EXPECT_EQ(r.type(), Response::ERROR);
  EXPECT_EQ(r.message(), "");

  NewSessionResponse s;
  ASSERT_TRUE(s.ParseFromBytes(""));
  EXPECT_FALSE(s.has_client_addr());
  EXPECT_EQ(s.client_addr().host(), "");
  EXPECT_EQ(s.client_addr().port(), 0u);

  ErrorResponse e;
  ASSERT_TRUE(e.ParseFromBytes(""));
  EXPECT_EQ(e.message(), "");
}

// The parsed message points into the input instead of copying it. 08 92 21 10 02 1a 02 takes seven
// bytes, so the payload starts at offset 7, and the input must outlive the message.
TEST(DecodeResponse, MessagePointsIntoTheBuffer) {
  const std::string bytes = fromHex("08 92 21 10 02 1a 02 61 62");
  Response r;
  ASSERT_TRUE(r.ParseFromBytes(bytes));
  EXPECT_EQ(r.message().data(), bytes.data() + 7);
  EXPECT_EQ(r.message().size(), 2u);
}

TEST(DecodeResponse, ParseReplacesEarlierContents) {
  Response r;
  ASSERT_TRUE(r.ParseFromBytes(fromHex("08 92 21 10 02 1a 01 61")));
  // Each parse starts from an empty message, so the magic and message from the first bytes are
  // gone.
  ASSERT_TRUE(r.ParseFromBytes(fromHex("10 01")));
  EXPECT_EQ(describe(r), "type=NEW_SESSION");

  // A failed parse leaves nothing half read.
  ASSERT_TRUE(r.ParseFromBytes(fromHex("08 92 21 10 02")));
  // These bytes claim five bytes of payload and have none left, so the parse fails. It then clears
  // both the fields it had read and those from the earlier parse.
  EXPECT_FALSE(r.ParseFromBytes(fromHex("08 07 10 01 1a 05")));
  EXPECT_EQ(describe(r), "{}");

  NewSessionResponse s;
  ASSERT_TRUE(s.ParseFromBytes(fromHex("0a 02 10 07")));
  // A second parse does not merge into the earlier client_addr either; port 7 from the first bytes
  // is dropped.
  ASSERT_TRUE(s.ParseFromBytes(fromHex("0a 03 0a 01 61")));
  EXPECT_EQ(describe(s), "client_addr={host=\"a\"}");
}

// n groups of field 3, one inside the other.
std::string nestedGroups(int n) {
  // 0x1b is field 3 start-group and 0x1c its end-group, so n starts followed by n ends nest n
  // deep.
  return std::string(n, '\x1b') + std::string(n, '\x1c');
}

TEST(DecodeResponse, GroupNestingIsBoundedAt100) {
  Response r;
  // 100 groups open at once are accepted; a 101st is refused.
  EXPECT_TRUE(r.ParseFromBytes(nestedGroups(100)));
  EXPECT_FALSE(r.ParseFromBytes(nestedGroups(101)));
  // The bound is per group, not per message.
  EXPECT_TRUE(r.ParseFromBytes(nestedGroups(100) + nestedGroups(100)));
}

TEST(TypeName, NamesListedValuesAndNumbersTheRest) {
  // Values outside the enumeration are named by their decimal number, negatives included.
  EXPECT_EQ(RequestTypeName(Request::NEW_SESSION), "NEW_SESSION");
  EXPECT_EQ(RequestTypeName(Request::PROXY_DATA), "PROXY_DATA");
  EXPECT_EQ(RequestTypeName(2), "2");
  EXPECT_EQ(RequestTypeName(-1), "-1");
  EXPECT_EQ(ResponseTypeName(Response::ERROR), "ERROR");
  EXPECT_EQ(ResponseTypeName(Response::NEW_SESSION), "NEW_SESSION");
  EXPECT_EQ(ResponseTypeName(Response::PROXY_DATA), "PROXY_DATA");
  EXPECT_EQ(ResponseTypeName(7), "7");
  EXPECT_EQ(ResponseTypeName(std::numeric_limits<int32_t>::min()),
            "-2147483648");
}

// A request with the protocol magic and the given type, and nothing else set.
Request makeRequest(int32_t type) {
  Request r;
  r.set_magic(ProtocolMagic);
  r.set_type(type);
  return r;
}

// Checks every way of encoding r against want_hex.
void expectEncodes(const Request& r, const std::string& want_hex) {
  const std::string want = fromHex(want_hex);
  EXPECT_EQ(toHex(r.SerializeAsString()), want_hex);
  EXPECT_EQ(r.ByteSize(), want.size());

  // SerializeTo gets no size, so the buffer is sized from ByteSize with one extra guard byte of
  // 0x55.
  std::string out(want.size() + 1, '\x55');
  EXPECT_EQ(r.SerializeTo(out.data()), want.size());
  EXPECT_EQ(out, want + '\x55');  // nothing written past ByteSize()

  // In the split encoding, the header holds what comes before the message bytes and the trailer
  // what comes after. Header, message bytes and trailer joined must equal the full encoding, and
  // each part must fit its declared maximum.
  char header[Request::kMaxHeaderSize];
  const size_t n = r.SerializeHeaderTo(header);
  EXPECT_LE(n, Request::kMaxHeaderSize);
  char trailer[Request::kMaxTrailerSize];
  const size_t t = r.SerializeTrailerTo(trailer);
  EXPECT_LE(t, Request::kMaxTrailerSize);
  EXPECT_EQ(std::string(header, n) + std::string(r.message()) +
                std::string(trailer, t),
            want);
}

// Fields are written in field-number order, and only when set. An empty message that was set still
// writes 1a 00, and source goes after the payload. Source 300 is 0x12c, sent as ac 02: 0x2c with
// the continuation bit set, then 300 >> 7 = 2.
TEST(EncodeRequest, ShapesTheHelperSends) {
  const std::string payload = "ab";
  Request data = makeRequest(Request::PROXY_DATA);
  data.set_message(payload);
  Request empty_data = makeRequest(Request::PROXY_DATA);
  empty_data.set_message("");
  Request negative;
  // A negative int32 is sign-extended to 64 bits before varint encoding, so magic -1 and type -2
  // take ten bytes each.
  negative.set_magic(-1);
  negative.set_type(-2);
  Request cleared = data;
  cleared.clear_message();
  Request sourced = data;
  sourced.set_source(1);
  Request sourced_keepalive = makeRequest(Request::PROXY_DATA);
  sourced_keepalive.set_source(300);
  Request largest_source = makeRequest(Request::PROXY_DATA);
  largest_source.set_source(std::numeric_limits<uint32_t>::max());
  Request unsourced = sourced;
  unsourced.clear_source();

  const struct {
    const char* name;
    Request request;
    const char* hex;
  } cases[] = {
      {"new session", makeRequest(Request::NEW_SESSION), "08 92 21 10 00"},
      {"keepalive", makeRequest(Request::PROXY_DATA), "08 92 21 10 01"},
      {"data with empty payload", empty_data, "08 92 21 10 01 1a 00"},
      {"data", data, "08 92 21 10 01 1a 02 61 62"},
      {"cleared message", cleared, "08 92 21 10 01"},
      {"data naming a source, after the payload", sourced,
       "08 92 21 10 01 1a 02 61 62 20 01"},
      {"keepalive naming a source", sourced_keepalive,
       "08 92 21 10 01 20 ac 02"},
      {"largest source takes five bytes", largest_source,
       "08 92 21 10 01 20 ff ff ff ff 0f"},
      {"cleared source", unsourced, "08 92 21 10 01 1a 02 61 62"},
      {"nothing set", Request(), ""},
      {"negative int32 takes ten bytes", negative,
       "08 ff ff ff ff ff ff ff ff ff 01 10 fe ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectEncodes(c.request, c.hex);
  }
}

// The header ends with the length varint. 2048 is 80 10 (a low group of 0 with the continuation
// bit set, then 2048 >> 7 = 16). Five bytes of magic and type, the tag, two length bytes and 2048
// payload bytes give 2056.
TEST(EncodeRequest, LargestPayloadIs2056Bytes) {
  std::string payload(2048, '\0');
  for (size_t i = 0; i < payload.size(); ++i) {
    // i * 7 runs through every byte value, so the payload is not uniform.
    payload[i] = static_cast<char>(i * 7);
  }
  Request r = makeRequest(Request::PROXY_DATA);
  r.set_message(payload);
  expectEncodes(r, "08 92 21 10 01 1a 80 10 " + toHex(payload));
  EXPECT_EQ(r.ByteSize(), 2056u);
}

// Runs protoc on the schema with input on its standard input; returns the exit
// status (-1 if it did not run) and what it printed.
struct ProtocRun {
  int status;
  std::string out;
};

ProtocRun runProtoc(const std::string& mode, const std::string& input) {
  // protoc reads the input as standard input from a temporary file; mkstemp replaces the XXXXXX
  // with a fresh name.
  char path[] = "/tmp/codec_test_protoc_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  const bool written = write(fd, input.data(), input.size()) ==
                       static_cast<ssize_t>(input.size());
  close(fd);
  // FERRYLINK_SOURCE_DIR is a macro joined to the literals at compile time. stderr is merged in,
  // so protoc's error text ends up in out.
  const std::string cmd = "protoc " + mode + " '--proto_path=" +
                          FERRYLINK_SOURCE_DIR "/proto' ferrylink.proto <" +
                          path + " 2>&1";
  // A short write skips protoc and leaves status at -1.
  FILE* p = written ? popen(cmd.c_str(), "r") : nullptr;
  ProtocRun run{-1, ""};
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
    const int st = pclose(p);
    // A protoc killed by a signal also reports -1.
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The file is removed whether or not protoc ran.
  unlink(path);
  return run;
}

bool protocInstalled() {
  // system runs a shell; command -v exits 0 when protoc is on PATH.
  return system("command -v protoc >/dev/null 2>&1") == 0;
}

constexpr char kNoProtoc[] =
    "protoc is not on PATH; scripts/test installs protobuf-compiler";

struct OracleCase {
  const char* type;  // the message name in proto/ferrylink.proto
  // Builds the message in code and returns our encoding of it.
  std::string (*encode)();
  const char* text;  // protoc's text format, as --decode prints it
};

// Each text is both what --decode prints and what --encode reads, so one row checks both
// directions. protoc escapes bytes in octal, so \0\377 prints as \000\377, and it prints secret
// 0x0123456789abcdef in decimal as 81985529216486895. An empty NewSessionResponse encodes to no
// bytes and prints nothing.
const OracleCase kOracleCases[] = {
    {"Request",
     [] { return makeRequest(Request::NEW_SESSION).SerializeAsString(); },
     "magic: 4242\ntype: NEW_SESSION\n"},
    {"Request",
     [] {
       Request r = makeRequest(Request::PROXY_DATA);
       r.set_message(std::string_view("\0\377ab", 4));
       return r.SerializeAsString();
     },
     "magic: 4242\ntype: PROXY_DATA\nmessage: \"\\000\\377ab\"\n"},
    {"Request",
     [] {
       Request r = makeRequest(Request::PROXY_DATA);
       r.set_message("");
       return r.SerializeAsString();
     },
     "magic: 4242\ntype: PROXY_DATA\nmessage: \"\"\n"},
    {"Request",
     [] {
       Request r = makeRequest(Request::PROXY_DATA);
       r.set_message("ab");
       r.set_source(4294967295u);
       return r.SerializeAsString();
     },
     "magic: 4242\ntype: PROXY_DATA\nmessage: \"ab\"\nsource: 4294967295\n"},
    {"Request",
     [] {
       Request r = makeRequest(Request::PROXY_DATA);
       r.set_source(1);
       return r.SerializeAsString();
     },
     "magic: 4242\ntype: PROXY_DATA\nsource: 1\n"},
    {"Request",
     [] {
       Request r = makeRequest(Request::PROXY_DATA);
       r.set_message("ab");
       r.set_source(3);
       r.set_secret(0x0123456789abcdefu);
       return r.SerializeAsString();
     },
     "magic: 4242\ntype: PROXY_DATA\nmessage: \"ab\"\nsource: 3\n"
     "secret: 81985529216486895\n"},
    {"Request",
     [] {
       Request r;
       r.set_magic(std::numeric_limits<int32_t>::min());
       return r.SerializeAsString();
     },
     "magic: -2147483648\n"},
    {"Response",
     [] {
       Response r;
       r.set_magic(ProtocolMagic);
       r.set_type(Response::ERROR);
       r.set_message("\n\x02no");
       return r.SerializeAsString();
     },
     "magic: 4242\ntype: ERROR\nmessage: \"\\n\\002no\"\n"},
    {"Response",
     [] {
       Response r;
       r.set_type(Response::NEW_SESSION);
       return r.SerializeAsString();
     },
     "type: NEW_SESSION\n"},
    {"Response",
     [] {
       Response r;
       r.set_magic(ProtocolMagic);
       r.set_type(Response::PROXY_DATA);
       r.set_message("datagram");
       return r.SerializeAsString();
     },
     "magic: 4242\ntype: PROXY_DATA\nmessage: \"datagram\"\n"},
    {"Response",
     [] {
       Response r;
       r.set_magic(ProtocolMagic);
       r.set_type(Response::PROXY_DATA);
       r.set_message("datagram");
       r.set_source(2);
       return r.SerializeAsString();
     },
     "magic: 4242\ntype: PROXY_DATA\nmessage: \"datagram\"\nsource: 2\n"},
    {"Response",
     [] {
       Response r;
       r.set_magic(ProtocolMagic);
       r.set_type(Response::PROXY_DATA);
       r.set_secret(std::numeric_limits<uint64_t>::max());
       return r.SerializeAsString();
     },
     "magic: 4242\ntype: PROXY_DATA\nsecret: 18446744073709551615\n"},
    {"ErrorResponse",
     [] {
       ErrorResponse e;
       e.set_message("no such session");
       return e.SerializeAsString();
     },
     "message: \"no such session\"\n"},
    {"ErrorResponse",
     [] {
       ErrorResponse e;
       e.set_message("");
       return e.SerializeAsString();
     },
     "message: \"\"\n"},
    {"Address",
     [] {
       Address a;
       a.set_host("::1");
       a.set_port(std::numeric_limits<uint32_t>::max());
       return a.SerializeAsString();
     },
     "host: \"::1\"\nport: 4294967295\n"},
    {"NewSessionResponse",
     [] {
       NewSessionResponse s;
       s.mutable_client_addr()->set_host("192.0.2.1");
       s.mutable_client_addr()->set_port(60001);
       return s.SerializeAsString();
     },
     "client_addr {\n  host: \"192.0.2.1\"\n  port: 60001\n}\n"},
    {"NewSessionResponse",
     [] {
       NewSessionResponse s;
       s.mutable_client_addr()->set_port(60001);
       s.set_secret(2);
       return s.SerializeAsString();
     },
     "client_addr {\n  port: 60001\n}\nsecret: 2\n"},
    {"NewSessionResponse",
     [] {
       NewSessionResponse s;
       s.mutable_client_addr();
       return s.SerializeAsString();
     },
     "client_addr {\n}\n"},
    {"NewSessionResponse",
     [] { return NewSessionResponse().SerializeAsString(); }, ""},
};

// Each case runs protoc twice. First protoc encodes the text, and its bytes must equal ours; then
// it decodes our bytes and must print the same text. ASSERT on the exit status stops the test,
// since out would then hold protoc's error and not bytes.
TEST(ProtocSchema, EncodingsMatchProtoc) {
  ASSERT_TRUE(protocInstalled()) << kNoProtoc;
  for (const OracleCase& c : kOracleCases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    const std::string ours = c.encode();
    const std::string type = std::string("ferrylink.proto.") + c.type;

    const ProtocRun encoded = runProtoc("--encode=" + type, c.text);
    ASSERT_EQ(encoded.status, 0) << encoded.out;
    // Compared as hex so that a mismatch prints readably.
    EXPECT_EQ(toHex(ours), toHex(encoded.out));

    const ProtocRun decoded = runProtoc("--decode=" + type, ours);
    ASSERT_EQ(decoded.status, 0) << decoded.out;
    EXPECT_EQ(decoded.out, c.text);
  }
}

TEST(ProtocSchema, GroupNestingBoundMatchesProtoc) {
  ASSERT_TRUE(protocInstalled()) << kNoProtoc;
  // Our decoder and protoc must agree at both 100 and 101 nested groups: both accept the first and
  // both refuse the second.
  for (int depth : {100, 101}) {
    SCOPED_TRACE(depth);
    Response r;
    const bool ours = r.ParseFromBytes(nestedGroups(depth));
    const ProtocRun run =
        runProtoc("--decode=ferrylink.proto.Response", nestedGroups(depth));
    // Only the first 200 characters of protoc's output appear on failure.
    EXPECT_EQ(ours, run.status == 0) << run.out.substr(0, 200);
  }
}

// Serializes, parses the bytes into a fresh message and describes it, so a field lost or changed
// on the way shows up as different text.
template <typename M>
std::string roundTrip(const M& m) {
  const std::string wire =
      m.SerializeAsString();  // Request and Response view it
  M back;
  if (!back.ParseFromBytes(wire)) return kWantError;
  return describe(back);
}

TEST(RoundTrip, EveryMessageReadsBackAsWritten) {
  const std::string payload("\0\x80\xff", 3);
  Request request;
  // The int32 extremes check that sign extension on encode and truncation to 32 bits on decode
  // undo each other.
  request.set_magic(std::numeric_limits<int32_t>::min());
  request.set_type(std::numeric_limits<int32_t>::max());
  request.set_message(payload);
  EXPECT_EQ(roundTrip(request), describe(request));
  EXPECT_EQ(roundTrip(makeRequest(Request::PROXY_DATA)),
            "magic=4242 type=PROXY_DATA");

  Response response;
  response.set_magic(ProtocolMagic);
  response.set_type(-7);
  // A set empty message and a set source of 0 are present and must come back, unlike absent
  // fields.
  response.set_message("");
  EXPECT_EQ(roundTrip(response), "magic=4242 type=-7 message=\"\"");
  response.set_source(0);
  EXPECT_EQ(roundTrip(response), "magic=4242 type=-7 message=\"\" source=0");

  ErrorResponse error;
  error.set_message(payload);
  EXPECT_EQ(roundTrip(error), "message=\"\\x00\\x80\\xff\"");

  Address address;
  address.set_port(0);
  EXPECT_EQ(roundTrip(address), "port=0");

  NewSessionResponse session;
  session.mutable_client_addr()->set_host("2001:db8::1");
  session.mutable_client_addr()->set_port(65535);
  EXPECT_EQ(roundTrip(session),
            "client_addr={host=\"2001:db8::1\" port=65535}");

  // A message inside a message, as a NEW_SESSION reply carries it.
  const std::string inner = session.SerializeAsString();
  Response reply;
  reply.set_type(Response::NEW_SESSION);
  // The inner bytes ride in the message field and are parsed a second time from the view the outer
  // parse gives. reply_back's message points into wire, so wire must stay alive through the second
  // parse.
  reply.set_message(inner);
  const std::string wire = reply.SerializeAsString();  // reply_back views it
  Response reply_back;
  ASSERT_TRUE(reply_back.ParseFromBytes(wire));
  NewSessionResponse session_back;
  ASSERT_TRUE(session_back.ParseFromBytes(reply_back.message()));
  EXPECT_EQ(describe(session_back), describe(session));
}

}  // namespace
}  // namespace ferrylink::proto
