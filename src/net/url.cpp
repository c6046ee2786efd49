/*
 * Turns URL text into a Url and back, following the parsing rules browsers use. parse_url decodes
 * the text to code points, then walks them once with a state machine, handing the host to
 * parse_host, which tells IPv6, IPv4, domain and opaque hosts apart. Path, query and credentials
 * are percent-encoded as they are stored, so href can join the parts without further escaping.
 * resolve_url builds absolute text from a base and a reference and sends it through parse_url
 * again, so dots, ports and hosts are normalised in one place. The form helpers at the end work on
 * bytes and share percent_decode with the host code.
 */
#include "net/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace mvd::net {

namespace {

using CodePoints = std::u32string;
// Lies above 0x10FFFF, the largest value decode_utf8 lets through, so it cannot be mistaken for a
// character of the input.
constexpr char32_t kEof = 0xFFFFFFFF;

// --- text helpers --------------------------------------------------------

// Decodes UTF-8, each byte of a broken sequence becoming U+FFFD (as a
// browser decodes the text it is given).
CodePoints decode_utf8(std::string_view s) {
  CodePoints out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    // The smallest code point that needs this many bytes; anything below it is an overlong form.
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF count as broken too. C0 AF would give
    // 0x2F, a slash, but that is below the minimum of 0x80. One byte is consumed, so AF is then
    // looked at by itself and gives a second U+FFFD.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Expects a code point up to 0x10FFFF and does not check it. U+00E9 takes the second branch and
// gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(const CodePoints& cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// The caller must have checked is_ascii_hex first: 'B' is lowered to 'b' and gives 11, but a
// character that is no hex digit gives a meaningless number.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// --- percent-encode sets -------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Says whether a character must be escaped in a given part of a URL. The sets build on each other:
// Userinfo contains Path, which contains Query. '%' is in none of them, so escapes already in the
// text pass through and are not escaped twice.
bool in_set(char32_t c, EncodeSet set) {
  // Controls, DEL and everything outside ASCII are escaped in every set, so the switch sees
  // printable ASCII alone.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Escapes byte by byte in UTF-8, so one character may give several escapes: U+00E9 becomes
// "%C3%A9". A character outside the set is printable ASCII and fits one char.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

// A '%' without two hex digits after it stays as it is, so "100%" and "%zz" come back unchanged.
// The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) && is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// --- hosts ---------------------------------------------------------------

bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the set for opaque hosts: a domain has been percent-decoded by now, so a '%' still
// in it is refused.
bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Numbers above 2^32 only need to be known as too large: saturate there.
constexpr std::uint64_t kTooLarge = (std::uint64_t{1} << 32) + 1;

// Reads one part of an IPv4 address in hex ("0x7f"), octal ("0177") or decimal ("127"), all three
// giving 127. No value means that the text is not a number, which differs from a number that is
// too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Nothing after the prefix counts as zero, so "0x" is 0.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) digit = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    // Capping at each digit keeps the product far below 64 bits however long the text is, and the
    // cap still exceeds every limit parse_ipv4 tests against.
    value = std::min(value * radix + digit, kTooLarge);
  }
  return value;
}

// Returns at least one part, so callers may use back() at once. The views point into the caller's
// text and "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address, by its last label. One trailing dot is
// ignored, so "1.2.3.4." counts as well.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits count even where they are no valid number. "a.09" is not octal, yet it is claimed here,
  // so parse_ipv4 then refuses the host instead of it passing as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last one filling all the bytes the others leave. An empty part in
// the middle is no number and fails the whole address.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part may use 5 - n bytes. For "127.1" n is 2, so the limit is 2^24, and the result is
  // (127 << 24) + 1, that is 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Parses the text between the brackets. Pieces are filled from the left, and the place of "::" is
// remembered in compress, so that what follows it can be moved to the right end afterwards.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(const CodePoints& in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece of its own, which stays zero. compress is the index of the first
    // piece after it.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Checked before each write, so piece stays a valid index into the eight elements.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the lengths of both gaps open.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number of an embedded IPv4 address, so
      // they are read again as decimal.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 1.2 gives 0x0102. This is why piece moves on after
        // the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the end promises a piece that does not come.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first. For "::1" compress is 1 and piece is
    // 2, so one swap exchanges elements 1 and 7 and leaves seven zeros and a 1.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

// Returns the text with its brackets, which is the form kept in Url::host.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Strictly longer, so the earlier of two equal runs wins. Starting from a length of 1 keeps a
    // single zero written out.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece its ':' is already written, so one more completes the "::". At the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = a[i];
    // Runs at least once, so a zero outside the compressed run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  return out + "]";
}

// UTS #46 ToASCII with the URL Standard's lenient settings (no hyphen, STD3
// or DNS length checks; bidi and joiner checks on; non-transitional).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain_ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string result;
  if (plain_ascii) {
    // For ASCII the mapping is lower-casing; Punycode labels still need the
    // full check.
    for (char c : domain) result.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
    bool punycode = result.rfind("xn--", 0) == 0 || result.find(".xn--") != std::string::npos;
    if (punycode) plain_ascii = false;
  }
  // Reached for non-ASCII text and for names with an "xn--" label, which ICU has to validate.
  if (!plain_ascii) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // ICU calls return at once when handed a failing status, so it is cleared before the second
      // try. The first call returned the length needed.
      status = U_ZERO_ERROR;
      out.assign(static_cast<std::size_t>(len), '\0');
      info = UIDNA_INFO_INITIALIZER;
      len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    }
    uidna_close(idna);
    if (U_FAILURE(status)) return std::nullopt;
    // ICU reports these in info.errors, not in status. They are the length, hyphen and empty label
    // checks that are left out here; any other bit refuses the domain.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(len));
    result = std::move(out);
  }
  // The result is checked and not the input, since decoding and mapping can bring in new
  // characters: "a%2Fb" arrives here as "a/b" and is refused for its slash.
  if (result.empty()) return std::nullopt;
  for (char c : result)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  return result;
}

// The text is the normalised form for the URL. ipv4 and ipv6 carry a value for their own kind and
// are zero otherwise.
struct Host {
  HostKind kind = HostKind::None;
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

// The caller passes opaque for schemes that are not special. Brackets mean IPv6 under either kind
// of scheme, so they are tested first.
std::optional<Host> parse_host(const CodePoints& input, bool opaque) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    // As the first character is '[' and the last must be ']', there are at least two and the
    // subtraction below cannot wrap.
    if (input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    host.kind = HostKind::Ipv6;
    host.ipv6 = *address;
    host.text = serialize_ipv6(*address);
    return host;
  }
  // An opaque host is neither lower-cased, percent-decoded nor tested for IPv4: "127.1" stays that
  // text here. It may be empty.
  if (opaque) {
    for (char32_t c : input)
      if (is_forbidden_host(c)) return std::nullopt;
    for (char32_t c : input) percent_encode(host.text, c, EncodeSet::C0Control);
    host.kind = host.text.empty() ? HostKind::Empty : HostKind::Opaque;
    return host;
  }
  // Escapes are decoded before the domain rules apply, so "%41.com" and "a.com" give the same
  // host. The round trip through code points turns broken bytes into U+FFFD, so the next step gets
  // valid UTF-8.
  std::string decoded = encode_utf8(decode_utf8(percent_decode(encode_utf8(input))));
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  // Tested on the mapped name, so digits that came from escapes or from mapping are recognised as
  // an address too.
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    host.kind = HostKind::Ipv4;
    host.ipv4 = *address;
    host.text = serialize_ipv4(*address);
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

// --- the parser ----------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// These schemes need a host, take '\' for '/', always get a path and go through the domain and
// IPv4 rules. parse_url refuses "file" before that matters.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The escaped spellings count as well, because a segment keeps the escapes it was written with.
bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The part of the URL being read. A state that meets a character belonging to the next one steps
// back, so that the next state reads it again.
enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
  Host, Port, PathStart, Path, OpaquePath, Query, Fragment
};

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

std::string Url::hostname() const {
  // Drops the brackets that serialize_ipv6 added: "[::1]" gives "::1".
  if (host_kind == HostKind::Ipv6) return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path starting with "//" would be read back as an authority. "a:/.//x" has
    // the path "//x" and is written with the "/." again, which the parser then drops.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  CodePoints input = decode_utf8(raw);
  // Leading and trailing C0 controls and spaces go, tabs and newlines go
  // everywhere.
  std::size_t first = 0, last = input.size();
  while (first < last && input[first] <= 0x20) ++first;
  while (last > first && input[last - 1] <= 0x20) --last;
  CodePoints text;
  for (std::size_t i = first; i < last; ++i)
    if (input[i] != 0x09 && input[i] != 0x0A && input[i] != 0x0D) text.push_back(input[i]);

  Url url;
  std::vector<std::string> segments;
  State state = State::SchemeStart;
  // Shared by the states, so each one that fills it empties it before handing over.
  CodePoints buffer;
  // Set while the authority and the host are read: an '@' was met, the reader is between '[' and
  // ']', and the first ':' of the credentials was met.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto at = [&](std::size_t i) -> char32_t { return i < text.size() ? text[i] : kEof; };
  auto remaining_starts_with = [&](std::size_t p, char32_t c) { return at(p + 1) == c; };
  auto special = [&] { return url.is_special(); };
  auto shorten = [&] {
    // Going up from the root stays at the root: "/../a" gives "/a".
    if (!segments.empty()) segments.pop_back();
  };

  // Each pass ends with ++p, so --p in a state means "read this character again" and an extra ++p
  // means "skip the next one".
  for (std::size_t p = 0;; ++p) {
    char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          return fail("missing scheme");
        }
        break;
      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = encode_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") return fail("file URLs are not supported");
          if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash after the scheme, as in "mailto:x": the rest is one opaque string without
            // host or segments.
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          return fail("missing scheme");
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // An '@' that turns out not to be the last belongs to the credentials. In "a@b@c" the
          // second one finds "b" in the buffer, makes it "%40b", and the username becomes "a%40b"
          // with c as the host.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // The first ':' alone separates name and password; later ones are escaped into the
            // password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("missing host");
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::Host:
        // Inside brackets a ':' is part of the IPv6 address, not the start of a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return fail("invalid host");
          url.host_kind = host->kind, url.host = host->text, url.ipv4 = host->ipv4, url.ipv6 = host->ipv6;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return fail("invalid host");
          url.host_kind = host->kind, url.host = host->text, url.ipv4 = host->ipv4, url.ipv6 = host->ipv6;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Tested after each digit, so a long run of digits fails before the 32-bit number
              // can overflow.
              if (port > 65535) return fail("invalid port");
            }
            auto fallback = default_port(url.scheme);
            if (fallback && *fallback == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid port");
        }
        break;
      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          std::string segment = encode_utf8(buffer);
          bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(segment)) {
            shorten();
            // Dots as the last segment leave a trailing slash. For "/a/b/.." the b is removed and
            // an empty segment added, which gives "/a/".
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) segments.emplace_back();
          } else {
            segments.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          std::string encoded;
          percent_encode(encoded, c, EncodeSet::Path);
          // The buffer then holds plain ASCII, so turning it into a segment changes nothing more.
          for (unsigned char b : encoded) buffer.push_back(b);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          percent_encode(url.path, c, EncodeSet::C0Control);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          // The two sets differ in the apostrophe, which is escaped for special schemes alone.
          for (char32_t b : buffer) percent_encode(*url.query, b, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::Fragment:
        if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    // Done once the end was read without stepping back to re-read it.
    if (c == kEof && p == text.size()) break;
  }
  if (state == State::SchemeStart || state == State::Scheme) return fail("missing scheme");
  // An opaque path was written straight into url.path and has no segments to join.
  if (!url.opaque_path) {
    for (const std::string& s : segments) url.path += "/" + s;
  }
  return url;
}

bool is_loopback_host(const Url& url) {
  switch (url.host_kind) {
    case HostKind::Domain:
      return url.host == "localhost";
    case HostKind::Ipv4:
      return (url.ipv4 >> 24) == 127;
    case HostKind::Ipv6: {
      for (int i = 0; i < 7; ++i)
        if (url.ipv6[i] != 0) return false;
      return url.ipv6[7] == 1;
    }
    default:
      return false;
  }
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  // A reference with its own scheme stands alone.
  std::size_t i = 0;
  while (i < reference.size() && (std::isalnum(static_cast<unsigned char>(reference[i])) || reference[i] == '+' ||
                                  reference[i] == '-' || reference[i] == '.'))
    ++i;
  // A ':' later in the text does not make a scheme: "/a:b" stops the scan at its first character
  // and stays relative.
  if (i > 0 && i < reference.size() && reference[i] == ':' && std::isalpha(static_cast<unsigned char>(reference[0])))
    return parse_url(reference);
  if (base.opaque_path || base.host_kind == HostKind::None) return fail("base has no host");
  // Takes the scheme from the base and everything else from the reference, so the base's
  // credentials and port are not carried over.
  if (reference.starts_with("//")) return parse_url(base.scheme + ":" + std::string(reference));
  std::string origin = base.scheme + "://";
  if (base.has_credentials()) {
    origin += base.username;
    if (!base.password.empty()) origin += ":" + base.password;
    origin += "@";
  }
  origin += base.host;
  if (base.port) origin += ":" + std::to_string(*base.port);
  if (reference.starts_with("/")) return parse_url(origin + std::string(reference));
  // A base with a host may have an empty path if its scheme is not special; the reference then
  // starts at the root.
  const std::string base_path = base.path.empty() ? "/" : base.path;
  if (reference.empty() || reference.front() == '?' || reference.front() == '#')
    return parse_url(origin + base_path + std::string(reference));
  // Everything up to the last slash: "/a/b" with the reference "c" gives "/a/c", and "../c" is
  // left for parse_url to resolve to "/c".
  const std::string directory = base_path.substr(0, base_path.rfind('/') + 1);
  return parse_url(origin + directory + std::string(reference));
}

// Works on bytes, so a UTF-8 character gives one escape per byte. A space becomes '+', and a '+'
// in the text becomes "%2B", which lets form_urldecode tell them apart.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (std::isalnum(b) || b == '*' || b == '-' || b == '.' || b == '_') {
      out.push_back(ch);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string spaced(part);
    // Has to come before the percent-decoding, or a '+' sent as "%2B" would turn into a space.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return percent_decode(spaced);
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs from "a=1&&b=2" or a trailing '&' are skipped.
    if (pair.empty()) continue;
    // Splits at the first '=', so "a=b=c" is the name "a" with the value "b=c". Names may repeat
    // and the order is kept.
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(decode(pair), std::string());
    else
      pairs.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
  }
  return pairs;
}

void append_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string query = url.query.value_or("");
  for (const auto& [name, value] : pairs) {
    // An existing query stays as it is in front: "a=1" with the pair b, 2 gives "a=1&b=2".
    if (!query.empty()) query += "&";
    query += form_urlencode(name) + "=" + form_urlencode(value);
  }
  url.query = std::move(query);
}

// Slashes are kept, so a whole path can be passed. '?' and '#' are escaped and cannot start a
// query or fragment, while an escape already present stays as written.
std::string percent_encode_url_path(std::string_view path) {
  std::string out;
  for (char32_t c : decode_utf8(path)) percent_encode(out, c, EncodeSet::Path);
  return out;
}

}  // namespace mvd::net
