// Absolute URLs read as the WHATWG URL Standard reads them, so that a host
// means here what it means to a browser: "127.1" and "0x7f.1" are the IPv4
// address 127.0.0.1, "[::ffff:127.0.0.1]" is an IPv6 address, host names are
// lower-cased and IDNA-mapped, "\" counts as "/" in special URLs, and a URL
// is written back in its normalised form.
//
// Only absolute URLs are parsed (there is no base URL). The "file" scheme is
// not supported and fails; every other special and non-special scheme is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace mvd::net {

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  HostKind host_kind = HostKind::None;
  std::string host;      // serialised: "example.com", "127.0.0.1", "[::1]"
  std::uint32_t ipv4 = 0;                 // when host_kind is Ipv4
  std::array<std::uint16_t, 8> ipv6{};    // when host_kind is Ipv6
  std::optional<std::uint16_t> port;      // none when absent or the default
  bool opaque_path = false;
  std::string path;      // serialised path
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The host without brackets for IPv6 (what URL.hostname gives).
  std::string hostname() const;
  // The whole URL in its normalised form (URL.href).
  std::string href() const;
};

// Fails with a short English reason when the text is not an absolute URL.
Result<Url> parse_url(std::string_view input);

// Resolves a reference against a base URL: an absolute URL stands alone; "//host/..."
// keeps the base's scheme; "/path" replaces the base's path; "?query" keeps
// the base's path; any other text replaces the last segment of the base's
// path (a base path ending in "/" keeps all of it), dot segments resolved.
// The base's query and fragment never carry over.
Result<Url> resolve_url(const Url& base, std::string_view reference);

// application/x-www-form-urlencoded: "a b&c" -> "a+b%26c" (bytes as given).
std::string form_urlencode(std::string_view text);
// "name=value&..." pairs; "+" is a space, percent escapes are decoded, a pair
// without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query);
// Appends name=value pairs, form-encoded, to the URL's query.
void append_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs);

// The host is this machine: "localhost" (the parser has lower-cased and
// IDNA-mapped it), an IPv4 address of 127.0.0.0/8 or the IPv6 loopback ::1.
bool is_loopback_host(const Url& url);

// `path` (UTF-8, "/"-separated) with every code point of the URL path
// percent-encode set written as its percent-encoded UTF-8 bytes: what the
// path state does to the text it is given, without any "." handling.
std::string percent_encode_url_path(std::string_view path);

}  // namespace mvd::net
