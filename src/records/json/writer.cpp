/*
 * Appends JSON text to a string, compact or indented by two spaces per level. The has_value_ stack
 * holds one flag per open container: its size gives the indent and its top tells whether a comma
 * is due, so key or element must come before each value inside a container, and every begin needs
 * its end. value walks a tree through these calls, and values spreads one large array over several
 * tasks. escaped_past_ascii works separately, on finished text.
 */
#include "records/json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/large_buffer.hpp"
#include "platform/side_task.hpp"
#include "records/json/number_format.hpp"
#include "records/json/past_ascii.hpp"
#include "records/json/plain_run.hpp"

namespace mvd::json {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  for (;;) {
    bool high = false;
    const std::size_t run = plain_run_end(s, i, high);
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    i = run + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out += '"';
}

namespace {

// The end of the run of ASCII bytes from `i`; sixteen or eight at a time.
std::size_t ascii_run_end(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  while (n - i >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // movemask gathers the top bit of each byte, so the lowest set bit marks the first non-ASCII
    // byte: mask 0x0008 gives i + 3.
    if (const int mask = _mm_movemask_epi8(w)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // The block holds a non-ASCII byte somewhere; the byte loop below finds where.
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
#endif
  while (i < n && (static_cast<unsigned char>(text[i]) & 0x80) == 0) ++i;
  return i;
}

}  // namespace

// text must be valid UTF-8 and first_high must not lie inside a sequence, as the length is taken
// from the lead byte alone. ASCII is copied untouched, quotes and backslashes included, so this
// suits text already written as JSON.
std::string escaped_past_ascii(std::string_view text, std::size_t first_high) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  platform::reserve_large(out, text.size() + text.size() / 16);
  out.append(text.data(), first_high);
  char units[12];
  const auto unit = [&](char* at, std::uint32_t u) {
    at[0] = '\\';
    at[1] = 'u';
    at[2] = kHex[(u >> 12) & 0xf];
    at[3] = kHex[(u >> 8) & 0xf];
    at[4] = kHex[(u >> 4) & 0xf];
    at[5] = kHex[u & 0xf];
  };
  for (std::size_t i = first_high; i < text.size();) {
    const std::size_t end = ascii_run_end(text, i);
    out.append(text.data() + i, end - i);
    i = end;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    std::uint32_t cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    // Beyond 16 bits a surrogate pair is needed: for U+1F600 the rest is 0xf600, giving 0xd83d and
    // 0xde00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(units, 0xd800 + (cp >> 10));
      unit(units + 6, 0xdc00 + (cp & 0x3ff));
      out.append(units, 12);
    } else {
      unit(units, cp);
      out.append(units, 6);
    }
    i += len;
  }
  return out;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(has_value_.size() * 2, ' ');
}

void Writer::begin_object() {
  has_value_.push_back(false);
  out_ += '{';
}

void Writer::key(std::string_view k) {
  const bool first = !has_value_.back();
  has_value_.back() = true;
  if (pretty_) {
    if (!first) out_ += ',';
    newline_indent();
    append_escaped(out_, k);
    out_ += ": ";
  } else {
    if (!first) out_ += ',';
    append_escaped(out_, k);
    out_ += ':';
  }
}

void Writer::end_object() {
  const bool had = has_value_.back();
  // Popped before the indent, so the bracket lines up with the parent level; an empty object stays
  // {} on one line.
  has_value_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  has_value_.push_back(false);
  out_ += '[';
}

void Writer::element() {
  const bool first = !has_value_.back();
  has_value_.back() = true;
  if (!first) out_ += ',';
  if (pretty_) newline_indent();
}

void Writer::end_array() {
  const bool had = has_value_.back();
  has_value_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += ']';
}

void Writer::u64(std::uint64_t v) { append_u64(out_, v); }
void Writer::i64(std::int64_t v) { append_i64(out_, v); }

void Writer::f64(double v) {
  // JSON has no text for NaN or infinity.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_f64(out_, v);
}

void Writer::f32(float v) {
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_f32(out_, v);
}

void Writer::number(const Number& n) {
  switch (n.form()) {
    case Number::Form::PosInt: u64(n.u64()); break;
    case Number::Form::NegInt: i64(n.i64()); break;
    case Number::Form::Float: f64(n.f64()); break;
  }
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(v.as_bool()); break;
    case Kind::Number: number(v.as_number()); break;
    case Kind::String: string(v.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) {
        element();
        value(e);
      }
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

void Writer::values(std::span<const Value> items, unsigned parts, std::size_t expected) {
  begin_array();
  // With no more parts than items, each part gets at least one; an empty array takes the plain
  // path and gives [].
  if (parts > items.size()) parts = static_cast<unsigned>(items.size());
  if (parts < 2) {
    for (const Value& item : items) {
      element();
      value(item);
    }
    end_array();
    return;
  }
  // Each piece is written at this array's depth, as its elements would be,
  // and appended after the one before.
  const std::size_t depth = has_value_.size();
  const std::size_t share = expected / parts + 4096;
  // Adjacent pieces share a bound, so nothing is skipped or written twice: 10 items in 4 parts
  // split at 0, 2, 5, 7, 10.
  const auto bound = [&](std::size_t k) { return items.size() * k / parts; };
  const auto write_piece = [this, items, depth, share](std::size_t from, std::size_t to) {
    std::string text;
    platform::reserve_large(text, share, std::size_t{1} << 20);
    Writer w(text, pretty_);
    // Flags set to true make the piece's first element write its comma, as the first share, never
    // empty, stands before it; the number of flags gives the right indent.
    w.has_value_.assign(depth, true);
    for (std::size_t i = from; i < to; ++i) {
      w.element();
      w.value(items[i]);
    }
    return text;
  };
  using Task = platform::SideTask<std::function<std::string()>>;
  std::vector<std::unique_ptr<Task>> rest;
  rest.reserve(parts - 1);
  for (unsigned k = 1; k < parts; ++k)
    rest.push_back(std::make_unique<Task>([&write_piece, from = bound(k), to = bound(k + 1)] {
      return write_piece(from, to);
    }));
  // The calling thread writes the first share straight into out_; the tasks fill their own strings
  // and read only pretty_ from this writer, so they don't clash.
  for (std::size_t i = 0; i < bound(1); ++i) {
    element();
    value(items[i]);
  }
  for (const auto& piece : rest) {
    std::string& text = piece->get();
    out_.append(text);
    // Frees the piece's memory before the next is appended; clear would keep the capacity.
    std::string().swap(text);
  }
  end_array();
}

std::string to_compact(const Value& v) {
  std::string out;
  Writer w(out, false);
  w.value(v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  Writer w(out, true);
  w.value(v);
  return out;
}

}  // namespace mvd::json
