// The relay protocol's messages (proto/ferrylink.proto) and their wire codec,
// written by hand: proto2 wire format, every field optional with presence.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>

namespace ferrylink::proto {

// Every Request carries it; a Response without it is not acted on.
inline constexpr int32_t ProtocolMagic = 4242;

// The text of every decode failure, whatever was wrong with the input.
inline constexpr char kParseError[] =
    "proto: cannot parse invalid wire-format data";

// Decoding, for every message below: fields may come in any order, varints
// may be overlong (up to ten bytes), a repeated scalar keeps its last value,
// repeated client_addr occurrences merge, int32 and enum fields take the low
// 32 bits of their varint as signed and uint32 fields as unsigned. Unknown
// fields, and known fields carried with another wire type, are skipped when
// well formed; skipped groups are checked too, and nesting deeper than 100
// groups counts as malformed so hostile input cannot exhaust anything. Text
// is not checked for UTF-8. ParseFromBytes first empties the message and
// returns false, leaving it empty, on malformed input; the caller reports
// kParseError. MergeFromBytes reads over the fields already set instead.
//
// Encoding writes the present fields in field-number order; a negative int32
// takes the ten-byte varint, as in standard protobuf.

namespace internal {

// The fields Request and Response share; use those two types. A view: the
// message bytes point into the parsed buffer, or into bytes the caller set,
// which must outlive it. Copying, parsing and encoding never allocate
// (except SerializeAsString).
class Envelope {
 public:
  bool has_magic() const { return has_magic_; }
  int32_t magic() const { return magic_; }
  void set_magic(int32_t v) {
    magic_ = v;
    has_magic_ = true;
  }

  bool has_type() const { return has_type_; }
  // A number the enumeration does not list is kept as it is.
  int32_t type() const { return type_; }
  void set_type(int32_t v) {
    type_ = v;
    has_type_ = true;
  }

  bool has_message() const { return has_message_; }
  std::string_view message() const { return message_; }
  // Present even when empty: it is then encoded as 1A 00.
  void set_message(std::string_view v) {
    message_ = v;
    has_message_ = true;
  }
  void clear_message() {
    message_ = {};
    has_message_ = false;
  }

  // PROXY_DATA: which client source of the session the datagram came from
  // (Response) or goes to (Request); numbers start at 1.
  bool has_source() const { return has_source_; }
  uint32_t source() const { return source_; }
  void set_source(uint32_t v) {
    source_ = v;
    has_source_ = true;
  }
  void clear_source() {
    source_ = 0;
    has_source_ = false;
  }

  // The session's secret from the NEW_SESSION answer (fixed64).
  bool has_secret() const { return has_secret_; }
  uint64_t secret() const { return secret_; }
  void set_secret(uint64_t v) {
    secret_ = v;
    has_secret_ = true;
  }
  void clear_secret() {
    secret_ = 0;
    has_secret_ = false;
  }

  [[nodiscard]] bool ParseFromBytes(std::string_view data);
  [[nodiscard]] bool MergeFromBytes(std::string_view data);
  size_t ByteSize() const;
  // Writes ByteSize() bytes to out and returns that count.
  size_t SerializeTo(char* out) const;
  // Writes every byte of the encoding that precedes the contents of message
  // (magic, type, and the tag 1A and length if message is present), at most
  // kMaxHeaderSize bytes, and returns the count. The header followed by
  // message() is the whole encoding, so a sender can pass the payload as a
  // second iovec instead of copying it.
  size_t SerializeHeaderTo(char* out) const;
  // Writes every byte of the encoding that follows the contents of message
  // (source and secret, when present), at most kMaxTrailerSize bytes, and
  // returns the
  // count: header, message() and trailer are the whole encoding.
  size_t SerializeTrailerTo(char* out) const;
  // Two ten-byte varint fields plus the tag 1A and a length below 2^63,
  // whose varint takes at most nine bytes.
  static constexpr size_t kMaxHeaderSize = 32;
  // The source: the tag 20 and a uint32 varint of at most five bytes; the
  // secret: the tag 29 and eight bytes.
  static constexpr size_t kSourceFieldSize = 6;
  static constexpr size_t kSecretFieldSize = 9;
  static constexpr size_t kMaxTrailerSize = kSourceFieldSize + kSecretFieldSize;
  std::string SerializeAsString() const;

 private:
  bool has_magic_ = false;
  bool has_type_ = false;
  bool has_message_ = false;
  bool has_source_ = false;
  bool has_secret_ = false;
  int32_t magic_ = 0;
  int32_t type_ = 0;
  uint32_t source_ = 0;
  uint64_t secret_ = 0;
  std::string_view message_;
};

}  // namespace internal

// Helper to proxy server.
class Request : public internal::Envelope {
 public:
  enum Type : int32_t { NEW_SESSION = 0, PROXY_DATA = 1 };
};

// Proxy server to helper. An absent type reads as ERROR.
class Response : public internal::Envelope {
 public:
  enum Type : int32_t { ERROR = 0, NEW_SESSION = 1, PROXY_DATA = 2 };
};

// The message of an ERROR Response: the proxy server's explanation.
class ErrorResponse {
 public:
  bool has_message() const { return has_message_; }
  const std::string& message() const { return message_; }
  void set_message(std::string v) {
    message_ = std::move(v);
    has_message_ = true;
  }

  [[nodiscard]] bool ParseFromBytes(std::string_view data);
  [[nodiscard]] bool MergeFromBytes(std::string_view data);
  size_t ByteSize() const;
  size_t SerializeTo(char* out) const;  // writes ByteSize() bytes
  std::string SerializeAsString() const;

 private:
  bool has_message_ = false;
  std::string message_;
};

class Address {
 public:
  bool has_host() const { return has_host_; }
  const std::string& host() const { return host_; }
  void set_host(std::string v) {
    host_ = std::move(v);
    has_host_ = true;
  }

  bool has_port() const { return has_port_; }
  uint32_t port() const { return port_; }
  void set_port(uint32_t v) {
    port_ = v;
    has_port_ = true;
  }

  [[nodiscard]] bool ParseFromBytes(std::string_view data);
  [[nodiscard]] bool MergeFromBytes(std::string_view data);
  size_t ByteSize() const;
  size_t SerializeTo(char* out) const;  // writes ByteSize() bytes
  std::string SerializeAsString() const;

 private:
  bool has_host_ = false;
  bool has_port_ = false;
  uint32_t port_ = 0;
  std::string host_;
};

// The message of a NEW_SESSION Response.
class NewSessionResponse {
 public:
  bool has_client_addr() const { return has_client_addr_; }
  // When absent, an Address whose fields read as their defaults.
  const Address& client_addr() const { return client_addr_; }
  // Marks client_addr present.
  Address* mutable_client_addr() {
    has_client_addr_ = true;
    return &client_addr_;
  }

  // The session's secret (fixed64); see Request's.
  bool has_secret() const { return has_secret_; }
  uint64_t secret() const { return secret_; }
  void set_secret(uint64_t v) {
    secret_ = v;
    has_secret_ = true;
  }

  // A malformed client_addr fails the whole message.
  [[nodiscard]] bool ParseFromBytes(std::string_view data);
  [[nodiscard]] bool MergeFromBytes(std::string_view data);
  size_t ByteSize() const;
  size_t SerializeTo(char* out) const;  // writes ByteSize() bytes
  std::string SerializeAsString() const;

 private:
  bool has_client_addr_ = false;
  bool has_secret_ = false;
  uint64_t secret_ = 0;
  Address client_addr_;  // default-constructed while absent
};

// The value's name ("NEW_SESSION", "PROXY_DATA"), else the number in
// decimal ("7", "-1").
std::string RequestTypeName(int32_t type);
// "ERROR", "NEW_SESSION", "PROXY_DATA", else the number in decimal.
std::string ResponseTypeName(int32_t type);

}  // namespace ferrylink::proto
