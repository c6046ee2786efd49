/*
 * Reads JSON text in one forward pass over index_ and gives a built Value, a compact copy, or just
 * a verdict. parse_value and walk_value recurse, pairing enter with leave and has_next_element or
 * has_next_key with end_seq or end_map; ignore_value loops over its own stack of brackets instead.
 * Containers being read share element_stack_, member_stack_ and copied_stack_, where each one owns
 * the entries above the size it noted at its start. A big indented array can be cut into pieces
 * for several readers, with the plain sequential read as the fallback.
 */
#include "records/json/text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/large_buffer.hpp"
#include "platform/side_task.hpp"
#include "platform/utf8.hpp"
#include "records/json/plain_run.hpp"
#include "records/json/writer.hpp"

namespace mvd::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingChars = "trailing characters";

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The least piece of an array that copy_compact_elements reads on a thread
// of its own: smaller ones do not pay for the thread.
constexpr std::size_t kMinPart = std::size_t{2} << 20;

int hex_val(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// The index of the first quote from `i` that no backslash after `i` escapes,
// or npos when the text ends first.
std::size_t closing_quote(std::string_view text, std::size_t i) {
  for (;;) {
    const std::size_t q = text.find('"', i);
    if (q == std::string_view::npos) return q;
    // An even number of backslashes before the quote pair up among themselves, so the quote
    // closes: two before it close the string, one escapes it. The count stops at `i`, so `i` must
    // not lie in the middle of an escape.
    std::size_t slashes = 0;
    while (q - slashes > i && text[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q;
    i = q + 1;
  }
}

// Made once, on first use, and kept for the life of the program. It keeps strtod_l from expecting
// a decimal comma when the process runs under another locale.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

// Returns the next byte that is not white space, leaving it unread, or -1 at the end of the text.
// The byte goes through unsigned char so that one above 0x7f can't be taken for the end.
int TextReader::skip_ws() {
  if (index_ < text_.size()) {
    // Compact text: mostly nothing to skip.
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
  }
#if defined(__SSE2__)
  // Sixteen bytes at a time: a line break and its indentation are mostly
  // passed in one step.
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i cr = _mm_set1_epi8('\r');
  // The subtraction is unsigned and relies on index_ never passing the size of the text.
  while (text_.size() - index_ >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + index_));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, space), _mm_cmpeq_epi8(w, newline)),
                                    _mm_or_si128(_mm_cmpeq_epi8(w, tab), _mm_cmpeq_epi8(w, cr)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ws));
    // A set bit marks white space, so the lowest clear bit is where to stop: two spaces before a
    // quote give a mask ending in 011, and ctz(~mask) is 2.
    if (mask != 0xffffu) {
      index_ += static_cast<std::size_t>(__builtin_ctz(~mask));
      return static_cast<unsigned char>(text_[index_]);
    }
    index_ += 16;
  }
#endif
  // Takes the last bytes, fewer than sixteen, and the whole run in a build without SSE2.
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

Fault TextReader::at(std::size_t i, std::string_view message) const {
  std::size_t line_start = 0;
  std::size_t line = 1;
  // Counting lines only on failure keeps the success path free of it; a
  // reader that falls back on failure (the front answer) still pays it, so
  // jump from line break to line break.
  const char* base = text_.data();
  while (line_start < i) {
    const void* nl = std::memchr(base + line_start, '\n', i - line_start);
    if (!nl) break;
    ++line;
    line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
  }
  return Fault{std::string(message), line, i - line_start};
}

// Points at the byte consumed last, so it suits a fault found after next() or eat().
Fault TextReader::error(std::string_view message) const { return at(index_, message); }

// Points at the byte still ahead, for a fault found by peek() or skip_ws(). At the end of the text
// there is no such byte, and the position stays on the last one.
Fault TextReader::peek_error(std::string_view message) const {
  return at(std::min(text_.size(), index_ + 1), message);
}

// A fault that already has a position keeps it, so one raised deep inside nested containers is not
// moved by the containers around it.
Fault TextReader::fix_position(Fault f) const {
  if (f.positioned()) return f;
  Fault placed = error(f.message);
  return placed;
}

Status TextReader::fix_position(Status s) const {
  if (!s) return s;
  return fix_position(std::move(*s));
}

// The caller has consumed the first letter. What follows the word is not looked at: "nullx" passes
// here and fails at the next step, which finds the x where a comma, a bracket or the end should
// be.
Status TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next();
    if (c < 0) return error(kEofValue);
    if (c != static_cast<unsigned char>(expected)) return error("expected ident");
  }
  return {};
}

// A minus sign has been consumed by the caller, so `start` is at the first digit and the text from
// there on is unsigned. The sign travels separately in `positive`.
Status TextReader::parse_integer(bool positive, Number& out) {
  const std::size_t start = index_;
  int c = next();
  if (c < 0) return error(kEofValue);
  if (c == '0') {
    // A zero may be followed by a fraction or an exponent but not by another digit: "0.5" goes on,
    // "01" fails.
    if (is_digit(peek())) return peek_error(kInvalidNumber);
    return parse_number_tail(positive, start, 0, false, out);
  }
  if (c < '1' || c > '9') return error(kInvalidNumber);
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  for (;;) {
    int d = peek();
    if (!is_digit(d)) return parse_number_tail(positive, start, significand, false, out);
    std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
    // Tests before multiplying, so the significand can't wrap. UINT64_MAX is 18446744073709551615:
    // with 1844674407370955161 read so far, a last digit of 5 still fits and a 6 does not.
    if (significand >= UINT64_MAX / 10 && (significand > UINT64_MAX / 10 || digit > UINT64_MAX % 10)) {
      // Too large for 64 bits: the number is held as floating point.
      while (is_digit(peek())) eat();
      // The significand is incomplete here, which does no harm: with is_float set, the value is
      // read again from the text.
      return parse_number_tail(positive, start, significand, true, out);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

// Takes over after the whole digits. A fraction or an exponent turns the number into floating
// point, so "1.0" and "1e2" are not held as integers.
Status TextReader::parse_number_tail(bool positive, std::size_t start, std::uint64_t significand,
                                     bool is_float, Number& out) {
  int c = peek();
  if (c == '.') {
    eat();
    std::size_t frac_start = index_;
    while (is_digit(peek())) eat();
    // At least one digit must follow the point; "1." fails, with a message that depends on whether
    // the text ends there.
    if (index_ == frac_start) {
      if (peek() >= 0) return peek_error(kInvalidNumber);
      return peek_error(kEofValue);
    }
    c = peek();
    is_float = true;
  }
  if (c == 'e' || c == 'E') {
    const std::size_t mantissa_end = index_;
    eat();
    bool positive_exp = true;
    int s = peek();
    if (s == '+') {
      eat();
    } else if (s == '-') {
      eat();
      positive_exp = false;
    }
    int d = next();
    if (d < 0) return error(kEofValue);
    if (!is_digit(d)) return error(kInvalidNumber);
    std::int64_t exp = d - '0';
    while (is_digit(peek())) {
      eat();
      exp = exp * 10 + (text_[index_ - 1] - '0');
      // Leaving as soon as the exponent passes INT32_MAX keeps the 64-bit `exp` from overflowing,
      // however many digits follow.
      if (exp > INT32_MAX) {
        // With an exponent this large the result is known without computing it: a zero mantissa
        // stays zero and a negative exponent gives zero, so 0e99999999999 and 1e-99999999999 both
        // read as 0.0, while 1e99999999999 is out of range. The remaining digits are still
        // consumed.
        bool zero = true;
        for (std::size_t k = start; k < mantissa_end; ++k)
          if (text_[k] >= '1' && text_[k] <= '9') zero = false;
        if (!zero && positive_exp) return error(kOutOfRange);
        while (is_digit(peek())) eat();
        out = Number::from_f64(positive ? 0.0 : -0.0);
        return {};
      }
    }
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out = Number::from_u64(significand);
    } else {
      // Negates in unsigned arithmetic, where wrapping is defined. 5 becomes -5; 2^63 becomes the
      // least i64, still negative; 0 stays 0 and 2^63 + 1 wraps to a positive number, and these
      // two are told apart from real i64 values by the sign.
      auto neg = static_cast<std::int64_t>(0ULL - significand);
      if (neg >= 0) {
        // -0 and magnitudes beyond i64 become floating point.
        out = Number::from_f64(-static_cast<double>(significand));
      } else {
        out = Number::from_i64(neg);
      }
    }
    return {};
  }
  return finish_float(positive, start, out);
}

// Converts the text between `start` and index_, which the callers have already checked against the
// JSON grammar. The sign is applied last, so "-0.0" keeps its negative zero.
Status TextReader::finish_float(bool positive, std::size_t start, Number& out) {
  const char* first = text_.data() + start;
  const char* last = text_.data() + index_;
  double v = 0;
  auto res = std::from_chars(first, last, v);
  // from_chars reports 1e400 and 1e-400 with the same code and leaves `v` alone. strtod_l returns
  // infinity for the first and a value at or near zero for the second. It needs a terminated
  // string, hence the copy.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow with the C library (locale-independent).
    std::string copy(first, last);
    v = strtod_l(copy.c_str(), nullptr, c_locale());
  }
  if (std::isinf(v)) return error(kOutOfRange);
  out = Number::from_f64(positive ? v : -v);
  return {};
}

namespace {

// Takes a string's bytes and drops them: a check reads strings without
// keeping them (only over text already found valid UTF-8).
struct DroppedText {
  void clear() {}
  void append(const char*, std::size_t) {}
  void reserve(std::size_t) {}
  std::size_t size() const { return 0; }
  DroppedText& operator+=(char) { return *this; }
};

void put_utf8(std::string& out, char32_t c) { platform::append_utf8(out, c); }
void put_utf8(DroppedText&, char32_t) {}

}  // namespace

// Starts just past the opening quote and ends just past the closing one. It alternates between
// copying a run of plain bytes in one go and handling the single byte that ended the run.
template <class Out>
Status TextReader::read_str(Out& out) {
  out.clear();
  bool high = false;
  bool reserved = false;
  for (;;) {
    // `high` gathers over the runs of the whole string, so one byte above 0x7f anywhere is enough
    // to ask for the UTF-8 check at the end.
    const std::size_t run = plain_run_end(text_, index_, high);
    out.append(text_.data() + index_, run - index_);
    index_ = run;
    int c = next();
    if (c < 0) return error(kEofString);
    if (c == '"') {
      // DroppedText has no bytes to check, so that form relies on utf8_checked_ being set by
      // whoever uses it. An ASCII string skips the check too.
      if constexpr (std::is_same_v<Out, std::string>)
        if (high && !utf8_checked_ && !platform::is_valid_utf8(out)) return error(kInvalidCodePoint);
      return {};
    }
    // A run ends at a quote, a backslash or a control byte, and the first two are ruled out by
    // now.
    if (c != '\\') return error(kControl);
    if (!reserved) {
      // Decoding never lengthens the text: the rest up to the closing quote
      // bounds what is still to come, so the string grows once.
      reserved = true;
      // index_ is at the byte after the backslash. The search starts one further on, so that an
      // escaped quote is not mistaken for the closing one.
      if (std::size_t close = closing_quote(text_, index_ + 1); close != std::string_view::npos)
        out.reserve(out.size() + (close - index_));
    }
    int e = next();
    if (e < 0) return error(kEofString);
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& n) -> Status {
          // Fewer than four bytes left counts as the end of the text, even if one of them is no
          // hex digit; index_ moves to the end so that the fault is placed there.
          if (index_ + 4 > text_.size()) {
            index_ = text_.size();
            return error(kEofString);
          }
          n = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_val(static_cast<unsigned char>(text_[index_]));
            ++index_;
            if (h < 0) return error(kInvalidEscape);
            n = (n << 4) | static_cast<std::uint32_t>(h);
          }
          return {};
        };
        std::uint32_t n1 = 0;
        JSON_TRY(hex4(n1));
        if (n1 >= 0xdc00 && n1 <= 0xdfff) return error(kLoneSurrogate);
        if (n1 >= 0xd800 && n1 <= 0xdbff) {
          if (peek() < 0) return error(kEofString);
          // The wrong byte is eaten before the fault is made, because error() points at the byte
          // consumed last.
          if (peek() != '\\') {
            eat();
            return error(kEndOfHex);
          }
          eat();
          if (peek() < 0) return error(kEofString);
          if (peek() != 'u') {
            eat();
            return error(kEndOfHex);
          }
          eat();
          std::uint32_t n2 = 0;
          JSON_TRY(hex4(n2));
          if (n2 < 0xdc00 || n2 > 0xdfff) return error(kLoneSurrogate);
          // Joins the ten low bits of both halves: d83d and de00 give 0x3d << 10 = 0xf400, then
          // 0xf600 with the 0x200 of the second half, and 0x1f600 after adding 0x10000.
          put_utf8(out, static_cast<char32_t>((((n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000));
        } else {
          put_utf8(out, static_cast<char32_t>(n1));
        }
        break;
      }
      default:
        return error(kInvalidEscape);
    }
  }
}

Status TextReader::parse_str(std::string& out) { return read_str(out); }

// Checks less than parse_str does: escapes must be well formed, but surrogates need not pair up
// and UTF-8 is not looked at. A string skipped here may therefore still be refused when it is
// read.
Status TextReader::ignore_str() {
  for (;;) {
    bool high = false;
    index_ = plain_run_end(text_, index_, high);
    int c = next();
    if (c < 0) return error(kEofString);
    if (c == '"') return {};
    if (c != '\\') return error(kControl);
    int e = next();
    if (e < 0) return error(kEofString);
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        for (int k = 0; k < 4; ++k) {
          int h = next();
          if (h < 0) return error(kEofString);
          if (hex_val(h) < 0) return error(kInvalidEscape);
        }
        break;
      default:
        return error(kInvalidEscape);
    }
  }
}

// Skips one value without building it; iterative, so any depth is fine
// unless the reader was asked to bound it.
Status TextReader::ignore_value() {
  std::string frames;  // '[' or '{' per open container
  for (;;) {
    int c = skip_ws();
    if (c < 0) return peek_error(kEofValue);
    bool opened = false;
    switch (c) {
      case 'n': eat(); JSON_TRY(parse_ident("ull")); break;
      case 't': eat(); JSON_TRY(parse_ident("rue")); break;
      case 'f': eat(); JSON_TRY(parse_ident("alse")); break;
      case '-': {
        eat();
        Number n;
        JSON_TRY(parse_integer(false, n));
        break;
      }
      case '"': eat(); JSON_TRY(ignore_str()); break;
      case '[':
      case '{':
        // Matches the limit of enter(): with remaining_depth_ at 3, two open containers pass and
        // the third fails in both. This path leaves the counter itself alone.
        if (bound_skipped_depth_ && static_cast<int>(frames.size()) + 1 >= remaining_depth_)
          return peek_error("recursion limit exceeded");
        eat();
        frames += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (is_digit(c)) {
          Number n;
          JSON_TRY(parse_integer(true, n));
          break;
        }
        return peek_error(kExpectedValue);
    }
    // Right after an opening bracket no comma may come. In "[[1],2]" the flag is false after both
    // brackets, then true after the 1 and after the inner array is closed, so the comma before the
    // 2 is accepted.
    bool accept_comma = !opened;
    // Close finished containers; stop when the outermost value is done.
    for (;;) {
      // One pass of this loop per closing bracket: "]]]" pops three frames in a row before the
      // outer loop reads another value.
      if (frames.empty()) return {};
      char frame = frames.back();
      int d = skip_ws();
      if (d < 0) return peek_error(frame == '[' ? kEofList : kEofObject);
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma)
        return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      // Reached just after an opening bracket, when the byte ahead should start the first member.
      break;
    }
    // The key and its colon are read here, so the outer loop meets values alone, whichever
    // container they are in.
    if (frames.back() == '{') {
      int d = skip_ws();
      if (d < 0) return peek_error(kEofObject);
      if (d != '"') return peek_error(kKeyMustBeString);
      eat();
      JSON_TRY(ignore_str());
      d = skip_ws();
      if (d < 0) return peek_error(kEofObject);
      if (d != ':') return peek_error("expected `:`");
      eat();
    }
  }
}

Status TextReader::enter() {
  // The failing call puts the counter back, so leave() is owed only after a success. Starting from
  // 3, two containers may nest and the third is refused.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return peek_error("recursion limit exceeded");
  }
  return {};
}

// The comma handling arrays and objects share: `end` at the closing
// bracket, else `c` is the first byte of the next member.
Status TextReader::advance_member(int close, std::string_view comma_or_end, std::string_view eof, bool& first,
                                  bool& end, int& c) {
  // The closing bracket is seen but not consumed; end_seq or end_map takes it afterwards.
  c = skip_ws();
  end = c == close;
  if (end) return {};
  // A comma before the first member is not taken as a separator. It falls to the next branch and
  // is handed on as the start of a member, which the key check or the value reader then refuses.
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return peek_error(comma_or_end);
    first = false;
  } else {
    return peek_error(eof);
  }
  // Can be true only after a comma was eaten, since a bracket met directly has returned above.
  if (c == close) return peek_error(kTrailingComma);
  if (c < 0) return peek_error(kEofValue);
  return {};
}

Status TextReader::has_next_element(bool& first, bool& has) {
  bool end = false;
  int c = 0;
  JSON_TRY(advance_member(']', "expected `,` or `]`", kEofList, first, end, c));
  has = !end;
  return {};
}

// On success with `has` set, the opening quote of the key is still unread and the caller must eat
// it before reading the string.
Status TextReader::has_next_key(bool& first, bool& has) {
  bool end = false;
  int c = 0;
  JSON_TRY(advance_member('}', "expected `,` or `}`", kEofObject, first, end, c));
  has = !end;
  if (has && c != '"') return peek_error(kKeyMustBeString);
  return {};
}

Status TextReader::parse_object_colon() {
  int c = skip_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return peek_error(kEofObject);
  return peek_error("expected `:`");
}

// Also called when an element has failed, so it can meet leftover elements as well as the bracket.
// After a comma it looks one byte further to tell "[1,]" from more elements.
Status TextReader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (skip_ws() == ']') return peek_error(kTrailingComma);
    return peek_error(kTrailingChars);
  }
  if (c < 0) return peek_error(kEofList);
  return peek_error(kTrailingChars);
}

Status TextReader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return peek_error(kTrailingComma);
  if (c < 0) return peek_error(kEofObject);
  return peek_error(kTrailingChars);
}

Status TextReader::end() {
  if (skip_ws() >= 0) return peek_error(kTrailingChars);
  return {};
}

// Consumes a scalar in order to quote it in the message, such as integer `5`. If the scalar is
// itself malformed, that fault is returned instead. An array or an object is named without being
// read. White space must have been skipped before, as peek() does not do it.
Fault TextReader::peek_invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (Status s = parse_ident("ull")) return *s;
      found = "null";
      break;
    case 't':
      eat();
      if (Status s = parse_ident("rue")) return *s;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (Status s = parse_ident("alse")) return *s;
      found = "boolean `false`";
      break;
    case '-': {
      eat();
      Number n;
      if (Status s = parse_integer(false, n)) return *s;
      found = describe_number(n);
      break;
    }
    case '"': {
      eat();
      if (Status s = parse_str(scratch_)) return *s;
      found = describe_string(scratch_);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (is_digit(c)) {
        Number n;
        if (Status s = parse_integer(true, n)) return *s;
        found = describe_number(n);
        break;
      }
      return peek_error(kExpectedValue);
  }
  // The position is where reading stopped, so for a scalar it is that scalar's last byte.
  return fix_position(Fault{invalid_type(found, expected), 0, 0});
}

// `out` is assigned on success alone; a failed read leaves it as it was. Nested values come back
// through this method, with enter() bounding the recursion.
Status TextReader::parse_value(Value& out) {
  int c = skip_ws();
  if (c < 0) return peek_error(kEofValue);
  switch (c) {
    case 'n': eat(); JSON_TRY(parse_ident("ull")); out = Value(); return {};
    case 't': eat(); JSON_TRY(parse_ident("rue")); out = Value(true); return {};
    case 'f': eat(); JSON_TRY(parse_ident("alse")); out = Value(false); return {};
    case '-': {
      eat();
      Number n;
      JSON_TRY(parse_integer(false, n));
      out = Value(n);
      return {};
    }
    case '"': {
      eat();
      std::string s;
      JSON_TRY(parse_str(s));
      out = Value(std::move(s));
      return {};
    }
    case '[': {
      JSON_TRY(enter());
      eat();
      // Marks where this array's elements begin on the shared stack. For "[1,[2,3]]" the inner
      // array starts at 1, above the outer array's first element, and takes its own two off again
      // before it is pushed as the second.
      const std::size_t base = element_stack_.size();
      bool first = true;
      Status inner;
      for (;;) {
        bool has = false;
        if (Status step = has_next_element(first, has)) {
          inner = std::move(step);
          break;
        }
        if (!has) break;
        // Passing a reference into the stack is fine for a scalar, which pushes nothing. A nested
        // array would push its own elements and could leave that reference dangling.
        if (const int c = peek(); c == '[' || c == '{') {
          // Parsed aside: a nested container grows the stack under it.
          Value item;
          if (Status step = parse_value(item)) {
            inner = std::move(step);
            break;
          }
          element_stack_.push_back(std::move(item));
        } else {
          // A scalar goes straight into its place.
          if (Status step = parse_value(element_stack_.emplace_back())) {
            inner = std::move(step);
            break;
          }
        }
      }
      // Runs on failure too, so the depth counter is right again whichever way the loop ended.
      leave();
      Status closing = end_seq();
      // The element's own fault wins over the closing one, which is often just its consequence.
      // Cutting the stack back to `base` leaves the entries of the enclosing arrays in place.
      if (inner || closing) {
        element_stack_.resize(base);
        return inner ? fix_position(inner) : closing;
      }
      const auto from = element_stack_.begin() + static_cast<std::ptrdiff_t>(base);
      Array items(std::make_move_iterator(from), std::make_move_iterator(element_stack_.end()));
      element_stack_.erase(from, element_stack_.end());
      out = Value(std::move(items));
      return {};
    }
    case '{': {
      JSON_TRY(enter());
      eat();
      const std::size_t base = member_stack_.size();
      bool first = true;
      Status inner;
      for (;;) {
        bool has = false;
        if (Status step = has_next_key(first, has)) {
          inner = std::move(step);
          break;
        }
        if (!has) break;
        eat();  // the opening quote
        // An index stays good when a nested object makes the stack grow; a reference to the member
        // would not.
        const std::size_t slot = member_stack_.size();
        if (Status step = parse_str(member_stack_.emplace_back().key)) {
          inner = std::move(step);
          break;
        }
        if (Status step = parse_object_colon()) {
          inner = std::move(step);
          break;
        }
        if (const int c = skip_ws(); c == '[' || c == '{') {
          // Parsed aside: a nested container grows the stack under it.
          Value item;
          if (Status step = parse_value(item)) {
            inner = std::move(step);
            break;
          }
          // The member is looked up again by its index, since parsing `item` may have moved the
          // stack's storage.
          member_stack_[slot].value = std::move(item);
        } else {
          if (Status step = parse_value(member_stack_[slot].value)) {
            inner = std::move(step);
            break;
          }
        }
      }
      leave();
      Status closing = end_map();
      if (inner || closing) {
        member_stack_.resize(base);
        return inner ? fix_position(inner) : closing;
      }
      const auto from = member_stack_.begin() + static_cast<std::ptrdiff_t>(base);
      Object obj;
      // The members are handed over in text order, repeated keys included, and finish_unsorted
      // runs before the object goes into a Value.
      obj.adopt_unsorted(
          std::vector<Member>(std::make_move_iterator(from), std::make_move_iterator(member_stack_.end())));
      member_stack_.erase(from, member_stack_.end());
      obj.finish_unsorted();
      out = Value(std::move(obj));
      return {};
    }
    default:
      if (is_digit(c)) {
        Number n;
        JSON_TRY(parse_integer(true, n));
        out = Value(n);
        return {};
      }
      return peek_error(kExpectedValue);
  }
}

Status TextReader::check_str() {
  // Without an earlier check of the whole text, the string has to be decoded somewhere for its
  // UTF-8 to be checked; scratch_ serves as that place.
  if (!utf8_checked_) return parse_str(scratch_);
  DroppedText dropped;
  return read_str(dropped);
}

// The escape at `i` (a backslash) when it is the one append_escaped writes
// for the byte it stands for: its length, else 0.
std::size_t TextReader::written_escape_at(std::size_t i) const {
  if (text_.size() - i < 2) return 0;
  switch (text_[i + 1]) {
    case '"': case '\\': case 'b': case 't': case 'n': case 'f': case 'r':
      return 2;
    case 'u': {
      // \u00XX, lower-case, for the control bytes without a short form.
      if (text_.size() - i < 6 || text_[i + 2] != '0' || text_[i + 3] != '0') return 0;
      const char hi = text_[i + 4], lo = text_[i + 5];
      const int low = lo >= '0' && lo <= '9' ? lo - '0' : lo >= 'a' && lo <= 'f' ? lo - 'a' + 10 : -1;
      if ((hi != '0' && hi != '1') || low < 0) return 0;
      const int byte = (hi - '0') * 16 + low;
      return byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r' ? 0 : 6;
    }
    default:
      return 0;
  }
}

Status TextReader::copy_str(std::string& out) {
  // A string whose escapes are those the writer writes is written back as
  // it stands; any other is decoded and written again.
  const std::size_t start = index_;
  bool high = false;
  for (std::size_t i = index_;;) {
    i = plain_run_end(text_, i, high);
    if (i >= text_.size()) break;
    if (text_[i] == '"') {
      // Invalid UTF-8 is not reported here. It drops to the slow path, where parse_str makes the
      // fault; an unterminated string and a raw control byte go the same way.
      if (high && !utf8_checked_ && !platform::is_valid_utf8(text_.substr(start, i - start))) break;
      // With both its quotes.
      out.append(text_.data() + start - 1, i - start + 2);
      index_ = i + 1;
      return {};
    }
    if (text_[i] != '\\') break;
    const std::size_t escape = written_escape_at(i);
    if (escape == 0) break;
    // Steps over the escape as a whole, so an escaped quote is not seen as the closing one.
    i += escape;
  }
  JSON_TRY(parse_str(scratch_));
  append_escaped(out, scratch_);
  return {};
}

// A number whose text is the writer's text for its value, copied as it
// stands: an integer of at most 18 digits other than -0, or a plain decimal
// of at most 15 significant digits, the last not 0, that the writer shows
// without an exponent (15 digits name one double, and no shorter text
// does). False, nothing consumed, for any other: it is read and written.
bool TextReader::copy_written_number(std::string& out) {
  // index_ moves at the very end, so a return of false leaves the number unread, its minus sign
  // included.
  const std::size_t n = text_.size();
  std::size_t i = index_;
  const bool negative = i < n && text_[i] == '-';
  if (negative) ++i;
  const std::size_t whole = i;
  while (i < n && is_digit(text_[i])) ++i;
  const std::size_t whole_digits = i - whole;
  // A lone minus sign and leading zeros are left to parse_integer, which reports them.
  if (whole_digits == 0 || (text_[whole] == '0' && whole_digits > 1)) return false;
  if (i < n && text_[i] == '.') {
    const std::size_t fraction = ++i;
    while (i < n && is_digit(text_[i])) ++i;
    const std::size_t fraction_digits = i - fraction;
    // Refuses "1." as well as "1.50" and "2.0"; the last is already in the writer's form but takes
    // the longer way to the same text.
    if (fraction_digits == 0 || text_[i - 1] == '0') return false;
    std::size_t significant = whole_digits + fraction_digits;
    if (text_[whole] == '0') {
      // The scan needs no bound, because the last digit of the fraction is known not to be 0.
      std::size_t zeros = 0;
      while (text_[fraction + zeros] == '0') ++zeros;
      // With four zeros, 0.00001 is still written plainly; with five, 0.000001 is written 1e-6.
      if (zeros > 4) return false;
      // Leading zeros are not significant: 0.0125 has four fraction digits, one of them a leading
      // zero, and so three significant ones.
      significant = fraction_digits - zeros;
    }
    if (significant > 15) return false;
  } else if (whole_digits > 18 || (negative && text_[whole] == '0')) {
    return false;
  }
  // An exponent is rewritten by the writer: 1e5 becomes 100000.0.
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) return false;
  out.append(text_.data() + index_, i - index_);
  index_ = i;
  return true;
}

// Sorts the members already written at the end of `out` by key and drops repeated ones. The
// members from `base` up are this object's, and their begin and end are offsets into `out`. Nested
// objects have been put in order by then, so order_ and reorder_ are free for use again.
void TextReader::order_members(std::string& out, std::size_t base) {
  const std::size_t n = copied_stack_.size() - base;
  const auto key = [&](std::size_t i) { return copied_stack_[base + i].key(); };
  bool sorted = true;
  // Strictly increasing keys leave nothing to do. Equal neighbours count as unsorted, so that
  // duplicates go through the removal below.
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = key(i - 1) < key(i);
  if (sorted) return;
  order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  const std::size_t first = copied_stack_[base].begin;
  // The members are copied aside before `out` is cut back and written anew. The copy starts at
  // `first`, which is why that is subtracted from the offsets.
  reorder_.assign(out, first, std::string::npos);
  out.resize(first);
  bool any = false;
  for (std::size_t k = 0; k < n; ++k) {
    // Of equal keys, the one written last wins.
    if (k + 1 < n && key(order_[k]) == key(order_[k + 1])) continue;
    const CopiedMember& m = copied_stack_[base + order_[k]];
    if (any) out += ',';
    any = true;
    out.append(reorder_, m.begin - first, m.end - m.begin);
  }
}

Status TextReader::check_value() { return walk_value(nullptr); }

// On failure `out` keeps what was appended before the fault, such as an opening bracket; a caller
// that needs the old contents must cut it back itself.
Status TextReader::copy_compact(std::string& out) { return walk_value(&out); }

// parse_value's steps without building the value: appended to `out` as the
// compact writer writes it, or only checked when there is no `out`.
Status TextReader::walk_value(std::string* out) {
  const auto put = [out](std::string_view text) {
    if (out) out->append(text);
  };
  const auto put_number = [out](const Number& n) {
    if (out) Writer(*out, false).number(n);
  };
  int c = skip_ws();
  if (c < 0) return peek_error(kEofValue);
  switch (c) {
    case 'n': eat(); JSON_TRY(parse_ident("ull")); put("null"); return {};
    case 't': eat(); JSON_TRY(parse_ident("rue")); put("true"); return {};
    case 'f': eat(); JSON_TRY(parse_ident("alse")); put("false"); return {};
    case '-': {
      // Tried before the minus sign is eaten, since the copy takes the sign along with the digits.
      if (out && copy_written_number(*out)) return {};
      eat();
      Number n;
      JSON_TRY(parse_integer(false, n));
      put_number(n);
      return {};
    }
    case '"':
      eat();
      return out ? copy_str(*out) : check_str();
    case '[': {
      JSON_TRY(enter());
      eat();
      put("[");
      bool first = true;
      // has_next_element has cleared `first` by the time the comma is decided, so this flag
      // remembers whether an element came before.
      bool wrote = false;
      Status inner;
      for (;;) {
        bool has = false;
        if (Status step = has_next_element(first, has)) {
          inner = std::move(step);
          break;
        }
        if (!has) break;
        if (wrote) put(",");
        wrote = true;
        if (Status step = walk_value(out)) {
          inner = std::move(step);
          break;
        }
      }
      leave();
      Status closing = end_seq();
      if (inner) return fix_position(inner);
      if (closing) return closing;
      put("]");
      return {};
    }
    case '{': {
      JSON_TRY(enter());
      eat();
      put("{");
      const std::size_t base = copied_stack_.size();
      bool first = true;
      Status inner;
      for (;;) {
        bool has = false;
        if (Status step = has_next_key(first, has)) {
          inner = std::move(step);
          break;
        }
        if (!has) break;
        eat();  // the opening quote
        // A check keeps no record of keys: neither their order nor a repeated key matters to it.
        if (!out) {
          if (Status step = check_str()) {
            inner = std::move(step);
            break;
          }
          if (Status step = parse_object_colon()) {
            inner = std::move(step);
            break;
          }
          if (Status step = walk_value(nullptr)) {
            inner = std::move(step);
            break;
          }
          continue;
        }
        const std::size_t slot = copied_stack_.size();
        CopiedMember& member = copied_stack_.emplace_back();
        // The comma goes in before `begin` is noted, so a member's range holds just its key, colon
        // and value and can be moved freely.
        if (slot > base) *out += ',';
        member.begin = out->size();
        // A key without escapes is its own text.
        const std::size_t key_start = index_;
        bool high = false;
        const std::size_t key_end = plain_run_end(text_, index_, high);
        if (key_end < text_.size() && text_[key_end] == '"' &&
            (!high || utf8_checked_ || platform::is_valid_utf8(text_.substr(key_start, key_end - key_start)))) {
          // A view into the input text rather than into `out`, whose storage moves as it grows.
          member.plain_key = text_.substr(key_start, key_end - key_start);
          member.escaped = false;
          out->append(text_.data() + key_start - 1, key_end - key_start + 2);
          index_ = key_end + 1;
        } else {
          member.escaped = true;
          if (Status step = parse_str(member.decoded_key)) {
            inner = std::move(step);
            break;
          }
          append_escaped(*out, member.decoded_key);
        }
        if (Status step = parse_object_colon()) {
          inner = std::move(step);
          break;
        }
        *out += ':';
        if (Status step = walk_value(out)) {
          inner = std::move(step);
          break;
        }
        // Looked up by index again, because a nested object may have grown the stack and left
        // `member` dangling.
        copied_stack_[slot].end = out->size();
      }
      leave();
      Status closing = end_map();
      if (inner || closing) {
        copied_stack_.resize(base);
        return inner ? fix_position(inner) : closing;
      }
      // This object's members are the last thing in `out` at this moment, before the closing
      // brace, so order_members can cut and rewrite the tail.
      if (out && copied_stack_.size() - base > 1) order_members(*out, base);
      copied_stack_.resize(base);
      put("}");
      return {};
    }
    default:
      if (is_digit(c)) {
        if (out && copy_written_number(*out)) return {};
        Number n;
        JSON_TRY(parse_integer(true, n));
        put_number(n);
        return {};
      }
      return peek_error(kExpectedValue);
  }
}

// Reads elements from index_ up to `stop` or to the closing bracket, which it leaves unread.
// `landed` tells whether it ended where it was meant to: at the bracket when `stop` is npos, else
// at an element that begins exactly at `stop`.
Status TextReader::copy_elements_until(std::string* out, std::size_t stop, bool& landed) {
  landed = false;
  bool first = true;
  for (;;) {
    // Noted before has_next_element clears `first`. A piece therefore starts without a comma, and
    // whoever joins the pieces adds it.
    const bool opening = first;
    bool has = false;
    JSON_TRY(has_next_element(first, has));
    if (!has) {
      landed = stop == std::string_view::npos;
      return {};
    }
    // The comma and white space are behind by now, so index_ is at the first byte of an element.
    // Being past `stop` means the guessed cut lay inside the previous element.
    if (index_ >= stop) {
      landed = index_ == stop;
      return {};
    }
    if (out && !opening) *out += ',';
    JSON_TRY(walk_value(out));
  }
}

Status TextReader::copy_compact_elements(std::string& out, unsigned parts) {
  // When the split attempt fails, the array is read again from its start in sequence, so a fault
  // gets the same message and position as without threads.
  if (parts > 1 && copy_elements_in_parts(&out, parts)) return {};
  bool landed = false;
  return copy_elements_until(&out, std::string_view::npos, landed);
}

Status TextReader::check_elements(unsigned parts) {
  if (parts > 1 && copy_elements_in_parts(nullptr, parts)) return {};
  bool landed = false;
  return copy_elements_until(nullptr, std::string_view::npos, landed);
}

// Starts just past the opening bracket. True means the elements were read and index_ is at the
// closing bracket; false means index_ and `out` are as they were before the call.
bool TextReader::copy_elements_in_parts(std::string* out, unsigned parts) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = text_.size();
  const std::size_t start = index_;
  // The line break and indentation before the first element: in an
  // indented text every other element's line begins so, after a comma, and
  // no line inside an element does (a line break is never inside a
  // string, and deeper lines are indented further).
  std::size_t first = start;
  while (first < n && is_ws(text_[first])) ++first;
  // No white space before the first element means a compact text, which has no line breaks to cut
  // at.
  if (first == n || first == start) return false;
  const std::size_t line = text_.rfind('\n', first - 1);
  if (line == npos || line < start) return false;
  const std::string_view lead = text_.substr(line, first - line);
  const std::size_t span = n - first;
  // One part per 2 MiB of remaining text at most: with 5 MiB left, a request for eight parts gives
  // two.
  parts = static_cast<unsigned>(std::min<std::size_t>(parts, span / kMinPart));
  if (parts < 2) return false;

  // Cut near even shares. A cut is only a guess until the piece before it
  // ends exactly there.
  std::vector<std::size_t> cuts{first};
  for (unsigned k = 1; k < parts; ++k) {
    // At least one byte past the previous cut, so the cuts keep increasing even when an element is
    // longer than a share.
    std::size_t at = std::max(first + span / parts * k, cuts.back() + 1);
    for (;;) {
      at = text_.find(lead, at);
      if (at == npos) break;
      const std::size_t next = at + lead.size();
      // The lead also matches the start of a deeper line: "\n  " is found within "\n    ".
      // Requiring a comma before it and no white space after it sorts those out.
      if (text_[at - 1] == ',' && next < n && !is_ws(text_[next])) {
        cuts.push_back(next);
        break;
      }
      at = next;
    }
    if (at == npos) break;
  }
  if (cuts.size() < 2) return false;
  // The last piece has no cut after it and runs on to the closing bracket.
  cuts.push_back(npos);

  // What a piece after the first gives.
  struct Piece {
    std::string out;
    std::size_t end = 0;
    bool ok = false;
  };
  const auto read_piece = [this, &cuts, n, copying = out != nullptr](std::size_t k) {
    Piece piece;
    // A reader of its own, with its own position and stacks, so the pieces share nothing but the
    // input text. It takes over the remaining depth, so nesting is limited as in a sequential
    // read.
    TextReader r(text_, utf8_checked_);
    r.index_ = cuts[k];
    r.remaining_depth_ = remaining_depth_;
    // The length of the input is an estimate, not a bound: a number such as 1e5 comes out longer
    // than it went in.
    if (copying) platform::reserve_large(piece.out, (cuts[k + 1] == npos ? n : cuts[k + 1]) - cuts[k] + 64, kMinPart);
    bool landed = false;
    // An empty Status is success, hence the negation. `landed` is read after the call has set it,
    // as && keeps that order.
    piece.ok = !r.copy_elements_until(copying ? &piece.out : nullptr, cuts[k + 1], landed) && landed;
    piece.end = r.index_;
    return piece;
  };
  using Task = platform::SideTask<std::function<Piece()>>;
  std::vector<std::unique_ptr<Task>> rest;
  rest.reserve(cuts.size() - 2);
  for (std::size_t k = 1; k + 1 < cuts.size(); ++k)
    rest.push_back(std::make_unique<Task>([&read_piece, k] { return read_piece(k); }));
  const std::size_t out_start = out ? out->size() : 0;
  bool landed = false;
  // This thread reads the first piece itself, straight into `out`. The cuts are proven one after
  // another: a piece that lands on its cut shows that the next one began at a true element.
  bool ok = !copy_elements_until(out, cuts[1], landed) && landed;
  // A piece no thread has begun yet is read here; each is appended as soon
  // as it is there, while the later ones are still being read.
  for (std::size_t k = 0; ok && k < rest.size(); ++k) {
    Piece& piece = rest[k]->get();
    ok = piece.ok;
    if (out) {
      *out += ',';
      out->append(piece.out);
      // Swapping with an empty string gives the memory back at once, where clear() would keep it
      // until the tasks are gone.
      std::string().swap(piece.out);
    }
  }
  // Undoes whatever was appended, including the output of pieces that went well, so the sequential
  // read starts from the same state.
  if (!ok) {
    index_ = start;
    if (out) out->resize(out_start);
    return false;
  }
  // The last piece stopped at the closing bracket, still unread, just as the sequential path
  // leaves it for the caller.
  index_ = rest.back()->get().end;
  return true;
}

}  // namespace mvd::json
