// The JSON form of a content hash (64-bit FNV-1a of a file's bytes) inside
// change records: written as a string of its decimal digits, or null for no
// hash, so that no reader rounds it through a double. Readers also take the
// bare integer form. An applied file's checksum is a plain u64 instead.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct ContentHash {
  std::uint64_t value = 0;
  friend bool operator==(const ContentHash&, const ContentHash&) = default;
};

using OptionalHash = std::optional<ContentHash>;

// null: none; an integer 0..2^64-1 written without sign, fraction or
// exponent; a string of decimal digits with an optional leading "+".
Result<OptionalHash> read_content_hash(const json::Value& value);
void write_content_hash(json::Writer& w, const OptionalHash& hash);

}  // namespace mvd

namespace mvd::codec {

template <>
struct Codec<OptionalHash> {
  static Status read(Source& s, OptionalHash& out) {
    return s.visit_value([&](const json::Value& v) -> Status {
      auto r = read_content_hash(v);
      if (!r) return json::custom_fault(r.message());
      out = *r;
      return {};
    });
  }
  static void write(json::Writer& w, const OptionalHash& v) { write_content_hash(w, v); }
};

}  // namespace mvd::codec
