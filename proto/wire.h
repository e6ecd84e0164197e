// The wire rules the helper and the proxy server share: how large a
// datagram may be, how large a payload therefore fits, and how a message is
// built and checked before anything acts on it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string_view>

#include "proto/ferrylink.h"

namespace ferrylink::proto {

// Every datagram the helper reads is cut to this many bytes, so every
// Response must fit in it.
inline constexpr size_t kMaxDatagram = 2048;

// The length of `v` as a varint.
constexpr size_t varintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// The bytes before the payload of a message with ProtocolMagic, `type` and
// a message of `payload` bytes: each field's tag, then its value or length.
constexpr size_t envelopeHeaderSize(int32_t type, size_t payload) {
  return 1 + varintSize(ProtocolMagic) + 1 + varintSize(static_cast<uint32_t>(type)) + 1 +
         varintSize(payload);
}

// The largest payload a PROXY_DATA Response carries within kMaxDatagram.
inline constexpr size_t kMaxPayload =
    kMaxDatagram - envelopeHeaderSize(Response::PROXY_DATA, kMaxDatagram);
static_assert(kMaxPayload + envelopeHeaderSize(Response::PROXY_DATA, kMaxPayload) <=
                  kMaxDatagram,
              "the largest payload fits");
static_assert(kMaxPayload + 1 + envelopeHeaderSize(Response::PROXY_DATA, kMaxPayload + 1) >
                  kMaxDatagram,
              "one byte more does not");
// The same with the source it came from after it, whatever that source's
// number.
inline constexpr size_t kMaxSourcedPayload =
    kMaxPayload - Response::kSourceFieldSize;
// The same with the session's secret after the source as well.
inline constexpr size_t kMaxKeyedPayload =
    kMaxPayload - Response::kMaxTrailerSize;
static_assert(envelopeHeaderSize(Response::PROXY_DATA, kMaxKeyedPayload) ==
                  envelopeHeaderSize(Response::PROXY_DATA, kMaxPayload),
              "the secret's room is all that differs");
static_assert(envelopeHeaderSize(Response::PROXY_DATA, kMaxSourcedPayload) ==
                  envelopeHeaderSize(Response::PROXY_DATA, kMaxPayload),
              "the trailer's room is all that differs");

// A message with ProtocolMagic and `type`, and `message` when given (a view:
// its bytes must outlive the message).
template <typename Message>
Message makeEnvelope(int32_t type, std::optional<std::string_view> message = std::nullopt) {
  Message m;
  m.set_magic(ProtocolMagic);
  m.set_type(type);
  if (message) m.set_message(*message);
  return m;
}
inline Request makeRequest(int32_t type,
                           std::optional<std::string_view> message = std::nullopt) {
  return makeEnvelope<Request>(type, message);
}
inline Response makeResponse(int32_t type,
                             std::optional<std::string_view> message = std::nullopt) {
  return makeEnvelope<Response>(type, message);
}

// What checking a received datagram found, in the order it is checked.
enum class Check {
  kOk,           // decoded, with ProtocolMagic: its type decides the rest
  kUndecodable,  // not well-formed wire format
  kBadMagic,     // decoded, but magic is not ProtocolMagic
};

// Decodes `data` into `out` and tests its magic.
template <typename Message>
Check parseChecked(std::string_view data, Message* out) {
  if (!out->ParseFromBytes(data)) return Check::kUndecodable;
  if (out->magic() != ProtocolMagic) return Check::kBadMagic;
  return Check::kOk;
}

}  // namespace ferrylink::proto
