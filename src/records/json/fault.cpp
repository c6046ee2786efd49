/*
 * Builds the wording of reader faults. The describe functions turn the value that was found into a
 * phrase, and the invalid_* functions join such a phrase to what was expected; the field and
 * variant functions quote names in backquotes instead, listing the choices through one_of.
 * Fault::text adds the position last, and only when there is one, so the message itself stays free
 * of line and column.
 */
#include "records/json/fault.hpp"

#include <charconv>
#include <cmath>

#include "records/json/number_format.hpp"
#include "records/json/value.hpp"

namespace mvd::json {

std::string Fault::text() const {
  if (!positioned()) return message;
  std::string out = message;
  out += " at line ";
  append_u64(out, line);
  out += " column ";
  append_u64(out, column);
  return out;
}

namespace {

void append_hex(std::string& out, std::uint32_t cp) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out.append(buf, res.ptr);
}

// Characters shown as \u{..} in a debug-quoted text: controls and the
// invisible format characters.
bool escaped_in_debug(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return true;
  if (cp >= 0x80 && cp < 0xa0) return true;
  if (cp == 0xad) return true;
  if (cp >= 0x200b && cp <= 0x200f) return true;
  if (cp >= 0x2028 && cp <= 0x202e) return true;
  if (cp >= 0x2060 && cp <= 0x2064) return true;
  if (cp == 0xfeff) return true;
  return false;
}

// Decodes one UTF-8 sequence; invalid bytes come back as themselves.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 0 : b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : -1;
  // ASCII (n is 0), a stray continuation byte (n is -1) and a sequence cut off by the end of the
  // text each consume a single byte.
  if (n <= 0 || i + n >= s.size()) {
    ++i;
    return b;
  }
  // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for one, two or three continuation
  // bytes.
  std::uint32_t cp = b & (0x3f >> n);
  for (int k = 1; k <= n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed here, so the byte that broke the sequence is decoded afresh
    // on the next call.
    if ((c & 0xc0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  i += n + 1;
  return cp;
}

}  // namespace

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    std::uint32_t cp = decode_utf8(s, i);
    switch (cp) {
      // `continue` goes on with the outer loop; decode_utf8 has already advanced `i`.
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (escaped_in_debug(cp)) {
      out += "\\u{";
      append_hex(out, cp);
      out += '}';
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// Writes the shortest digits that read back as the same double, never with an exponent; a whole
// value gets no decimal point, so 3.0 reads "3".
std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  std::string out;
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (std::isinf(v)) return out + "inf";
  if (v == 0) return out + "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string digits;
  const char* p = buf;
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') digits += *p;
    ++p;
  }
  int exp10 = 0;
  ++p;
  // std::from_chars refuses a leading plus sign, so it is stepped over.
  std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exp10);
  const int len = static_cast<int>(digits.size());
  // With 2.5e-04, digits are "25" and kk is -3, giving "0.00025"; 1.5e+03 has kk 4 and is padded
  // to "1500"; 1.25e+01 has kk 2 and splits into "12.5".
  const int kk = exp10 + 1;  // digits before the point
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (kk >= len) {
    out += digits;
    out.append(static_cast<size_t>(kk - len), '0');
  } else {
    out.append(digits, 0, kk);
    out += '.';
    out.append(digits, kk);
  }
  return out;
}

std::string describe_number(const Number& n) {
  std::string out;
  switch (n.form()) {
    case Number::Form::PosInt:
      out = "integer `";
      append_u64(out, n.u64());
      break;
    case Number::Form::NegInt:
      out = "integer `";
      append_i64(out, n.i64());
      break;
    case Number::Form::Float:
      out = "floating point `" + display_f64(n.f64());
      break;
  }
  out += '`';
  return out;
}

// An empty list would leave a bare "one of ", so unknown_field and unknown_variant handle that
// case before calling.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
  std::string out = "invalid length ";
  append_u64(out, len);
  return out + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + one_of(expected);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + one_of(expected);
}

}  // namespace mvd::json
