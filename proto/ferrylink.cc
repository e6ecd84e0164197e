// The hand-written wire codec of proto/ferrylink.proto: one reader and one
// writer of the wire format, and per message only the list of its fields.
#include "proto/ferrylink.h"

#include <string.h>

#include <span>

namespace ferrylink::proto {
namespace {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
  // 6 and 7 are not defined by the format.
};

constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;  // 536870911
// Skipping a group keeps a stack of the open groups' numbers; bounding it
// keeps the skip iterative and its memory fixed. protoc stops at the same
// depth.
constexpr int kMaxGroupDepth = 100;

// Field numbers, as in proto/ferrylink.proto.
constexpr uint32_t kMagicField = 1;
constexpr uint32_t kTypeField = 2;
constexpr uint32_t kMessageField = 3;
constexpr uint32_t kSourceField = 4;
constexpr uint32_t kSecretField = 5;
constexpr uint32_t kErrorMessageField = 1;
constexpr uint32_t kHostField = 1;
constexpr uint32_t kPortField = 2;
constexpr uint32_t kClientAddrField = 1;
constexpr uint32_t kSessionSecretField = 2;

// One field as read from the wire. Groups are checked and skipped whole, so
// only varint, fixed64 and length-delimited values are ever looked at.
struct Field {
  uint64_t number = 0;
  uint32_t wire_type = 0;
  uint64_t varint = 0;     // kVarint
  std::string_view bytes;  // kLengthDelimited, kFixed32, kFixed64

  bool Is(uint32_t n, WireType t) const {
    return number == n && wire_type == t;
  }
};

// Reads wire format from a buffer that need not be NUL-terminated. Every
// method returns false on malformed or truncated input and never looks past
// the end of the buffer.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool AtEnd() const { return pos_ == data_.size(); }

  // Reads one tag and its value. An end-group marker here has no open group
  // and is malformed.
  bool ReadField(Field* f) { return ReadTag(f) && ReadValue(f); }

 private:
  // Up to ten bytes; the tenth may only carry the 64th bit.
  bool ReadVarint(uint64_t* v) {
    uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (AtEnd()) return false;
      const auto b = static_cast<uint8_t>(data_[pos_++]);
      if (i == 9 && b > 1) return false;
      result |= uint64_t{b & 0x7fu} << (7 * i);
      if ((b & 0x80) == 0) {
        *v = result;
        return true;
      }
    }
    return false;  // not reached: a tenth byte of 0 or 1 ends the varint
  }

  bool ReadTag(Field* f) {
    uint64_t tag;
    if (!ReadVarint(&tag)) return false;
    f->number = tag >> 3;
    f->wire_type = static_cast<uint32_t>(tag & 7);
    return f->number != 0 && f->number <= kMaxFieldNumber &&
           f->wire_type <= kFixed32;
  }

  bool ReadBytes(uint64_t n, std::string_view* out) {
    // Compared against what is left, so a length near 2^64 cannot overflow.
    if (n > data_.size() - pos_) return false;
    *out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }

  bool ReadValue(Field* f) {
    switch (f->wire_type) {
      case kVarint:
        return ReadVarint(&f->varint);
      case kFixed64:
        return ReadBytes(8, &f->bytes);
      case kLengthDelimited: {
        uint64_t n;
        return ReadVarint(&n) && ReadBytes(n, &f->bytes);
      }
      case kStartGroup:
        return SkipGroup(f->number);
      case kFixed32:
        return ReadBytes(4, &f->bytes);
      default:
        return false;
    }
  }

  // Reads through the end-group marker that closes group `number`, whose
  // start tag was just read, checking every field inside by the same rules.
  bool SkipGroup(uint64_t number) {
    uint64_t open[kMaxGroupDepth];
    int depth = 0;
    open[depth++] = number;
    while (depth > 0) {
      Field f;
      if (!ReadTag(&f)) return false;
      if (f.wire_type == kEndGroup) {
        if (open[--depth] != f.number) return false;
      } else if (f.wire_type == kStartGroup) {
        if (depth == kMaxGroupDepth) return false;
        open[depth++] = f.number;
      } else if (!ReadValue(&f)) {
        return false;
      }
    }
    return true;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Calls visit(field) for each top-level field of data; false as soon as the
// input is malformed or visit returns false.
template <typename Visit>
bool forEachField(std::string_view data, Visit visit) {
  Reader reader(data);
  while (!reader.AtEnd()) {
    Field f;
    if (!reader.ReadField(&f) || !visit(f)) return false;
  }
  return true;
}

// Replaces *m by the message in data, or by an empty one if data is
// malformed, so a failed parse never leaves a half-read message behind.
template <typename M>
bool parseReplacing(M* m, std::string_view data) {
  *m = M();
  if (m->MergeFromBytes(data)) return true;
  *m = M();
  return false;
}

// A fixed64 value: eight bytes, least significant first.
uint64_t fixed64(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 8; i-- > 0;) v = v << 8 | static_cast<uint8_t>(b[i]);
  return v;
}

int32_t low32Signed(uint64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Sign-extends, so a negative int32 takes ten bytes as in standard protobuf.
uint64_t int32Wire(int32_t v) {
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

// Writes wire format to out, or with a null out only counts the bytes, so one
// description of a message's fields gives both its size and its encoding.
class Writer {
 public:
  explicit Writer(char* out) : out_(out) {}

  size_t size() const { return size_; }

  void VarintField(uint32_t number, uint64_t v) {
    Tag(number, kVarint);
    Varint(v);
  }
  void LengthHeader(uint32_t number, size_t n) {
    Tag(number, kLengthDelimited);
    Varint(n);
  }
  void Fixed64Field(uint32_t number, uint64_t v) {
    Tag(number, kFixed64);
    for (int i = 0; i < 8; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void BytesField(uint32_t number, std::string_view s) {
    LengthHeader(number, s.size());
    Raw(s);
  }
  void Raw(std::string_view s) {
    if (out_ != nullptr && !s.empty()) memcpy(out_ + size_, s.data(), s.size());
    size_ += s.size();
  }

 private:
  void Tag(uint32_t number, WireType t) { Varint(uint64_t{number} << 3 | t); }
  void Varint(uint64_t v) {
    for (; v >= 0x80; v >>= 7) Byte(static_cast<uint8_t>(v | 0x80));
    Byte(static_cast<uint8_t>(v));
  }
  void Byte(uint8_t b) {
    if (out_ != nullptr) out_[size_] = static_cast<char>(b);
    ++size_;
  }

  char* out_;
  size_t size_ = 0;
};

// Everything of a Request or Response that precedes the message's contents.
void writeHeader(Writer& w, const internal::Envelope& m) {
  if (m.has_magic()) w.VarintField(kMagicField, int32Wire(m.magic()));
  if (m.has_type()) w.VarintField(kTypeField, int32Wire(m.type()));
  if (m.has_message()) w.LengthHeader(kMessageField, m.message().size());
}

// Everything of a Request or Response that follows the message's contents.
void writeTrailer(Writer& w, const internal::Envelope& m) {
  if (m.has_source()) w.VarintField(kSourceField, m.source());
  if (m.has_secret()) w.Fixed64Field(kSecretField, m.secret());
}

void writeFields(Writer& w, const internal::Envelope& m) {
  writeHeader(w, m);
  w.Raw(m.message());
  writeTrailer(w, m);
}

void writeFields(Writer& w, const ErrorResponse& m) {
  if (m.has_message()) w.BytesField(kErrorMessageField, m.message());
}

void writeFields(Writer& w, const Address& m) {
  if (m.has_host()) w.BytesField(kHostField, m.host());
  if (m.has_port()) w.VarintField(kPortField, m.port());
}

void writeFields(Writer& w, const NewSessionResponse& m) {
  if (m.has_client_addr()) {
    w.LengthHeader(kClientAddrField, m.client_addr().ByteSize());
    writeFields(w, m.client_addr());
  }
  if (m.has_secret()) w.Fixed64Field(kSessionSecretField, m.secret());
}

template <typename M>
size_t byteSize(const M& m) {
  Writer w(nullptr);
  writeFields(w, m);
  return w.size();
}

template <typename M>
size_t serializeTo(const M& m, char* out) {
  Writer w(out);
  writeFields(w, m);
  return w.size();
}

template <typename M>
std::string serializeAsString(const M& m) {
  std::string out(m.ByteSize(), '\0');
  m.SerializeTo(out.data());
  return out;
}

std::string enumName(int32_t v, std::span<const char* const> names) {
  if (v >= 0 && static_cast<size_t>(v) < names.size()) return names[v];
  return std::to_string(v);
}

}  // namespace

namespace internal {

bool Envelope::ParseFromBytes(std::string_view data) {
  return parseReplacing(this, data);
}

bool Envelope::MergeFromBytes(std::string_view data) {
  return forEachField(data, [this](const Field& f) {
    if (f.Is(kMagicField, kVarint)) {
      set_magic(low32Signed(f.varint));
    } else if (f.Is(kTypeField, kVarint)) {
      set_type(low32Signed(f.varint));
    } else if (f.Is(kMessageField, kLengthDelimited)) {
      set_message(f.bytes);
    } else if (f.Is(kSourceField, kVarint)) {
      set_source(static_cast<uint32_t>(f.varint));
    } else if (f.Is(kSecretField, kFixed64)) {
      set_secret(fixed64(f.bytes));
    }
    return true;
  });
}

size_t Envelope::ByteSize() const { return byteSize(*this); }
size_t Envelope::SerializeTo(char* out) const {
  return serializeTo(*this, out);
}
std::string Envelope::SerializeAsString() const {
  return serializeAsString(*this);
}

size_t Envelope::SerializeHeaderTo(char* out) const {
  Writer w(out);
  writeHeader(w, *this);
  return w.size();
}

size_t Envelope::SerializeTrailerTo(char* out) const {
  Writer w(out);
  writeTrailer(w, *this);
  return w.size();
}

}  // namespace internal

bool ErrorResponse::ParseFromBytes(std::string_view data) {
  return parseReplacing(this, data);
}

bool ErrorResponse::MergeFromBytes(std::string_view data) {
  return forEachField(data, [this](const Field& f) {
    if (f.Is(kErrorMessageField, kLengthDelimited)) {
      set_message(std::string(f.bytes));
    }
    return true;
  });
}

size_t ErrorResponse::ByteSize() const { return byteSize(*this); }
size_t ErrorResponse::SerializeTo(char* out) const {
  return serializeTo(*this, out);
}
std::string ErrorResponse::SerializeAsString() const {
  return serializeAsString(*this);
}

bool Address::ParseFromBytes(std::string_view data) {
  return parseReplacing(this, data);
}

bool Address::MergeFromBytes(std::string_view data) {
  return forEachField(data, [this](const Field& f) {
    if (f.Is(kHostField, kLengthDelimited)) {
      set_host(std::string(f.bytes));
    } else if (f.Is(kPortField, kVarint)) {
      set_port(static_cast<uint32_t>(f.varint));
    }
    return true;
  });
}

size_t Address::ByteSize() const { return byteSize(*this); }
size_t Address::SerializeTo(char* out) const { return serializeTo(*this, out); }
std::string Address::SerializeAsString() const {
  return serializeAsString(*this);
}

bool NewSessionResponse::ParseFromBytes(std::string_view data) {
  return parseReplacing(this, data);
}

bool NewSessionResponse::MergeFromBytes(std::string_view data) {
  return forEachField(data, [this](const Field& f) {
    if (f.Is(kSessionSecretField, kFixed64)) {
      set_secret(fixed64(f.bytes));
      return true;
    }
    // A later client_addr sets only the fields it carries.
    if (!f.Is(kClientAddrField, kLengthDelimited)) return true;
    return mutable_client_addr()->MergeFromBytes(f.bytes);
  });
}

size_t NewSessionResponse::ByteSize() const { return byteSize(*this); }
size_t NewSessionResponse::SerializeTo(char* out) const {
  return serializeTo(*this, out);
}
std::string NewSessionResponse::SerializeAsString() const {
  return serializeAsString(*this);
}

std::string RequestTypeName(int32_t type) {
  static constexpr const char* kNames[] = {"NEW_SESSION", "PROXY_DATA"};
  return enumName(type, kNames);
}

std::string ResponseTypeName(int32_t type) {
  static constexpr const char* kNames[] = {"ERROR", "NEW_SESSION",
                                           "PROXY_DATA"};
  return enumName(type, kNames);
}

}  // namespace ferrylink::proto
