#include "records/json/writer.hpp"

#include <cmath>

#include "records/json/number_format.hpp"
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
