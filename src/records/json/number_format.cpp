#include "records/json/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace mvd::json {
namespace {

// Splits the shortest scientific form into its digits and decimal exponent:
// value = 0.d1d2...dn * 10^kk (kk as the JSON float writer counts it).
template <class F>
int shortest_digits(F v, char* digits, int& len) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  len = 0;
  while (p < end && *p != 'e') {
    if (*p >= '0' && *p <= '9') digits[len++] = *p;
    ++p;
  }
  int exp10 = 0;
  if (p < end && *p == 'e') {
    ++p;
    std::from_chars(p[0] == '+' ? p + 1 : p, end, exp10);
  }
  return exp10 + 1;  // kk: 10^(kk-1) <= v < 10^kk
}

// The float layout of the JSON writer: plain notation while the decimal
// exponent stays within `limit` digits, scientific beyond.
template <class F>
void append_float(std::string& out, F v, int limit) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  if (v < 0) {
    out += '-';
    v = -v;
  }
  char d[40];
  int len = 0;
  const int kk = shortest_digits(v, d, len);
  const int k = kk - len;
  if (0 <= k && kk <= limit) {
    out.append(d, len);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= limit) {
    out.append(d, kk);
    out += '.';
    out.append(d + kk, len - kk);
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d, len);
  } else if (len == 1) {
    out += d[0];
    out += 'e';
    append_i64(out, kk - 1);
  } else {
    out += d[0];
    out += '.';
    out.append(d + 1, len - 1);
    out += 'e';
    append_i64(out, kk - 1);
  }
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v, 16); }
void append_f32(std::string& out, float v) { append_float(out, v, 13); }

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace mvd::json
