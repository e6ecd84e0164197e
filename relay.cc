// The two datagram relays between mosh-server and the proxy server:
// handleProtoSocket carries proxy -> mosh-server, handleRawSocket the way back.
// Each takes every datagram already waiting on its socket with one call and
// sends them on with one call, each still one datagram, in the order they came.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "helper.h"
#include "base/log.h"

namespace ferrylink {
namespace {

// The most datagrams a relay takes from its socket with one call.
constexpr size_t kRelayBatch = 16;
static_assert(kRelayBatch <= UdpConn::kMaxConnectedBatch);

// A relay's receive buffers, one of kMaxDatagram bytes per datagram of a
// batch: made once when the relay starts, reused for every batch.
class ReceiveBuffers {
 public:
  ReceiveBuffers() : bytes_(new char[kRelayBatch * proto::kMaxDatagram]) {
    for (size_t i = 0; i < kRelayBatch; ++i) {
      slots_[i] = {&bytes_[i * proto::kMaxDatagram], proto::kMaxDatagram, 0};
    }
  }
  std::span<ReceiveSlot> slots() { return slots_; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::array<ReceiveSlot, kRelayBatch> slots_;
};

// The payload of a PROXY_DATA response (a view into `datagram`), or nullopt
// with `*problem` set to the line to log for a datagram it cannot act on.
std::optional<std::string_view> proxyPayload(std::string_view datagram,
                                             const std::string& from,
                                             std::string* problem) {
  proto::Response resp;
  switch (proto::parseChecked(datagram, &resp)) {
    case proto::Check::kUndecodable:
      *problem =
          "Could not unmarshal packet from " + from + ": " + proto::kParseError;
      return std::nullopt;
    case proto::Check::kBadMagic:
      *problem = "Got invalid packet from " + from;
      return std::nullopt;
    case proto::Check::kOk:
      break;
  }
  if (resp.type() != proto::Response::PROXY_DATA) {
    *problem = "Got unexpected response type from " + from + ": " +
               proto::ResponseTypeName(resp.type());
    return std::nullopt;
  }
  return resp.message();
}

}  // namespace

void handleProtoSocket(const UdpConn& conn, const UdpConn& local,
                       std::chrono::milliseconds interval) {
  const std::string from = formatAddr(conn.remote());
  ReceiveBuffers in;
  std::array<SendSlot, kRelayBatch> out;
  size_t pending = 0;
  auto flush = [&] {
    if (Result<void> s = local.SendSeveral({out.data(), pending}); !s) {
      fatal("socket write error: " + s.error().text());
    }
    pending = 0;
  };
  for (;;) {
    Result<size_t> got =
        conn.ReceiveSeveral(in.slots(), SteadyTime::clock::now() + interval);
    if (!got) {
      if (!got.error().timeout()) fatal("socket read error: " + got.error().text());
      // The empty keepalive also finds out when mosh-server is gone: its
      // port then refuses the datagram and a socket call fails.
      if (Result<void> s = local.Send({}); !s) {
        fatal("write error on keepalive: " + s.error().text());
      }
      continue;
    }
    for (const ReceiveSlot& d : in.slots().first(*got)) {
      // A datagram it cannot use is logged and dropped. Ending here instead
      // would let one forged datagram cut mosh-server off for good, and with
      // nothing sent to its port any more, nobody would notice it end. The
      // datagrams before it go out first, so the log keeps their order.
      std::string problem;
      std::optional<std::string_view> payload =
          proxyPayload({d.buf, d.size}, from, &problem);
      if (!payload) {
        flush();
        logLine(problem);
        continue;
      }
      out[pending++] = {*payload, {}};
    }
    flush();
  }
}

void handleRawSocket(const UdpConn& local, const UdpConn& conn,
                     std::chrono::milliseconds interval) {
  const proto::Request keepalive = proto::makeRequest(proto::Request::PROXY_DATA);
  char keepalive_bytes[proto::Request::kMaxHeaderSize];
  const std::string_view keepalive_wire(keepalive_bytes,
                                        keepalive.SerializeTo(keepalive_bytes));

  proto::Request data = keepalive;
  ReceiveBuffers in;
  char heads[kRelayBatch][proto::Request::kMaxHeaderSize];
  std::array<SendSlot, kRelayBatch> out;
  for (;;) {
    Result<size_t> got =
        local.ReceiveSeveral(in.slots(), SteadyTime::clock::now() + interval);
    if (!got) {
      if (!got.error().timeout()) fatal("socket read error: " + got.error().text());
      if (Result<void> s = conn.Send(keepalive_wire); !s) {
        fatal("write error on keepalive: " + s.error().text());
      }
      continue;
    }
    // Each payload goes out from its receive buffer itself, after a header.
    for (size_t i = 0; i < *got; ++i) {
      const std::string_view payload(in.slots()[i].buf, in.slots()[i].size);
      data.set_message(payload);
      out[i] = {{heads[i], data.SerializeHeaderTo(heads[i])}, payload};
    }
    if (Result<void> s = conn.SendSeveral({out.data(), *got}); !s) {
      fatal("socket write error: " + s.error().text());
    }
  }
}

}  // namespace ferrylink
