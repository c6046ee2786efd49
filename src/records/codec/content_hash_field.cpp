#include "records/codec/content_hash_field.hpp"

#include <string>

#include "records/json/number_format.hpp"

namespace mvd {
namespace {

constexpr const char* kOutsideRange = "hash is outside the exact integer range";

// A decimal u64 as Rust's u64::from_str reads it: one optional "+", then
// digits only.
Result<OptionalHash> hash_from_text(const std::string& text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::size_t i = text[0] == '+' ? 1 : 0;
  if (i == text.size()) return Error("invalid digit found in string");
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return Error("number too large to fit in target type");
  return OptionalHash(ContentHash{v});
}

}  // namespace

Result<OptionalHash> read_content_hash(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return OptionalHash{};
    case json::Kind::Number: {
      const json::Number& n = value.as_number();
      if (n.form() == json::Number::Form::PosInt) return OptionalHash(ContentHash{n.u64()});
      return Error(kOutsideRange);
    }
    case json::Kind::String: return hash_from_text(value.as_string());
    default: return Error("hash must be a string");
  }
}

void write_content_hash(json::Writer& w, const OptionalHash& hash) {
  if (!hash) {
    w.null();
    return;
  }
  std::string digits;
  json::append_u64(digits, hash->value);
  w.string(digits);
}

}  // namespace mvd
