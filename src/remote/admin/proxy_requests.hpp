// Reverse-proxy requests on the server behind an SSH workspace: the request
// record, the hostname rule every proxy step shares (a name that passes it
// enters paths and command lines unquoted), the managed locations, and the
// preview the user confirms. Pure: nothing here contacts the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd {

struct ProxyBody {
  std::string action;
  std::string proxy;     // "nginx" or "caddy" from the page; only echoed
  std::string hostname;
  std::uint16_t upstream_port = 0;
  bool confirmed = false;

  static constexpr auto json_fields() {
    using R = ProxyBody;
    return codec::record<R>("ProxyBody", codec::field("action", &R::action), codec::defaulted("proxy", &R::proxy),
                            codec::defaulted("hostname", &R::hostname),
                            codec::defaulted("upstream_port", &R::upstream_port),
                            codec::defaulted("confirmed", &R::confirmed));
  }
  friend bool operator==(const ProxyBody&, const ProxyBody&) = default;
};

inline constexpr std::string_view kNginxManagedDir = "/etc/nginx/mvd-managed";
inline constexpr std::string_view kCaddyManagedDir = "/etc/caddy/mvd-managed";
inline constexpr std::string_view kCaddyImportLine = "import /etc/caddy/mvd-managed/*.caddy";
inline constexpr std::string_view kMainCaddyfile = "/etc/caddy/Caddyfile";

// Of a hostname that passed validate_proxy_hostname.
std::string nginx_fragment_path(std::string_view hostname);
std::string caddy_fragment_path(std::string_view hostname);
std::string proxy_upstream(std::uint16_t port);  // "127.0.0.1:" + port

// Trimmed and in small ASCII letters, else "Nom d'hôte refusé".
Result<std::string> validate_proxy_hostname(std::string_view text);

// The preview object (keys sorted) or the refusal.
Result<json::Value> build_remote_proxy_preview(std::string_view server, const ProxyBody& body);

}  // namespace mvd
