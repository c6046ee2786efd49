// Source: where a record reader takes its values from. Two kinds exist: a
// JSON text read as a stream (faults carry line and column, duplicate keys
// are seen) and an already parsed json::Value (no positions; keys unique and
// sorted). Their differences in wording follow the established JSON readers
// that the program's files and peers were written against.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "records/codec/function_ref.hpp"
#include "records/json/fault.hpp"
#include "records/json/value.hpp"

namespace mvd::codec {

using json::Fault;
using json::Status;

class Source;

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // has=false at the end; otherwise element is where the element is read.
  virtual Status next(bool& has, Source*& element) = 0;
};

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  virtual Status next_key(bool& has, std::string& key) = 0;
  virtual Status value(Source*& source) = 0;
  virtual Status skip_value() = 0;
};

using SeqVisitor = FunctionRef<Status(SeqAccess&)>;
using MapVisitor = FunctionRef<Status(MapAccess&)>;
using NumberVisitor = FunctionRef<Status(const json::Number&)>;
using ValueVisitor = FunctionRef<Status(const json::Value&)>;

class Source {
 public:
  virtual ~Source() = default;
  virtual Status read_string(std::string& out) = 0;
  virtual Status read_bool(bool& out) = 0;
  // `expected` names the field type in an invalid-type message ("u32").
  virtual Status read_number(std::string_view expected, NumberVisitor visit) = 0;
  // some=false when the value is null (consumed); otherwise read the value next.
  virtual Status read_option(bool& some) = 0;
  virtual Status read_seq(SeqVisitor visit) = 0;
  // `expecting` is "struct Name"; the record reads an object through `map`
  // or its array form through `seq`.
  virtual Status read_struct(std::string_view expecting, MapVisitor map, SeqVisitor seq) = 0;
  virtual Status read_enum(std::span<const std::string_view> names, std::size_t& index) = 0;
  virtual Status read_any(json::Value& out) = 0;
  // Reads any value by read_any's rules without keeping it.
  virtual Status skip_any() = 0;
  // Reads any value by read_any's rules and appends it to `out` as the
  // compact writer writes it.
  virtual Status copy_compact(std::string& out) = 0;
  // Reads a sequence and appends its items to `out` as copy_compact does,
  // commas between, without the brackets; a large text may be read on up
  // to `parts` threads, with the same result.
  virtual Status copy_compact_items(std::string& out, unsigned parts);
  // Reads a sequence, each item by skip_any's rules, as copy_compact_items.
  virtual Status skip_items(unsigned parts);
  // Reads any value and hands it to `visit`; in text, a fault of the
  // visitor is placed where the value ends.
  virtual Status visit_value(ValueVisitor visit) = 0;
};

// Runs `read` over a text source, then requires the text to end.
// `utf8_checked`: the caller has found the whole text valid UTF-8.
Status read_text(std::string_view text, FunctionRef<Status(Source&)> read, bool utf8_checked = false);
// read_text whose skipped members, too, stay within the nesting limit: what
// it accepts, the generic parser of the same text accepts.
Status read_text_depth_bounded(std::string_view text, FunctionRef<Status(Source&)> read);
// Runs `read` over a parsed value.
Status read_value(const json::Value& value, FunctionRef<Status(Source&)> read);

}  // namespace mvd::codec
