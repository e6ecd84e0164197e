// What the fuzz targets share: stopping on a broken property, and comparing
// two decoded messages field by field, presence included.
#pragma once

#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

#include "proto/ferrylink.h"

namespace ferrylink {

// A property that does not hold is a finding like a crash: libFuzzer keeps
// the input when the process dies, so say what broke and trap.
inline void fuzzCheck(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "fuzz property broken: %s\n", what);
  __builtin_trap();
}

// For Request and Response.
template <typename M>
bool sameEnvelope(const M& a, const M& b) {
  return a.has_magic() == b.has_magic() && a.magic() == b.magic() &&
         a.has_type() == b.has_type() && a.type() == b.type() &&
         a.has_message() == b.has_message() && a.message() == b.message() &&
         a.has_source() == b.has_source() && a.source() == b.source();
}

// Decodes `in` into *first. When that succeeds, checks that the encoding
// has ByteSize() bytes, decodes again to the same fields (as `same` compares
// them) and re-encodes to itself; a failed decode must leave *first empty.
// Returns whether the decode succeeded.
template <typename M, typename Same>
bool checkRoundTrip(std::string_view in, Same same, M* first) {
  if (!first->ParseFromBytes(in)) {
    fuzzCheck(same(*first, M()), "a failed decode left fields set");
    return false;
  }
  // Exactly ByteSize() bytes on the heap, so writing past them is caught.
  std::vector<char> exact(first->ByteSize());
  fuzzCheck(first->SerializeTo(exact.data()) == exact.size(),
            "SerializeTo wrote other than ByteSize() bytes");
  const std::string wire = first->SerializeAsString();
  fuzzCheck(wire == std::string_view(exact.data(), exact.size()),
            "SerializeAsString differs from SerializeTo");
  M second;
  fuzzCheck(second.ParseFromBytes(wire), "the re-encoding does not decode");
  fuzzCheck(same(*first, second), "the re-encoding decodes to other fields");
  fuzzCheck(second.SerializeAsString() == wire, "the encoding is not stable");
  return true;
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ferrylink
