// JSON writers: compact (no white space at all) and indented (two spaces a
// level, ": " after keys, closing brackets on their own line, `{}` and `[]`
// for empty containers). Strings are UTF-8 as they are; only the quote, the
// backslash and U+0000..U+001F are escaped.
#pragma once

#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "records/json/value.hpp"

namespace mvd::json {

void append_escaped(std::string& out, std::string_view s);

class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void element();  // before each element
  void end_array();

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // non-finite as null
  void f32(float v);
  void string(std::string_view s) { append_escaped(out_, s); }
  void number(const Number& n);
  void value(const Value& v);
  // An array of values, as begin_array, element and value write it. A large
  // one may be written in up to `parts` pieces at once, each on a thread of
  // its own, about `expected` bytes in all; the text is the same.
  void values(std::span<const Value> items, unsigned parts = 1, std::size_t expected = 0);

 private:
  void newline_indent();

  std::string& out_;
  bool pretty_;
  std::vector<bool> has_value_;
};

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace mvd::json
