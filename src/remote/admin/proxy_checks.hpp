// A reverse-proxy request for an SSH workspace, answered from this computer:
// the DNS check (the desktop's resolver) and the public HTTP check (one
// HTTP/1.0 request to port 80 of the name's first address, resolved once),
// the integration status, and the change actions, which are gated by
// confirmation and then refused: nothing is ever run on the server. Both
// network checks are refused while local-only mode is on.
//
// Also the agent's proxy tools: the five read-only ones through the same
// road, the four change tools answered with a confirmation request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/public_url.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"
#include "remote/admin/admin_plans.hpp"
#include "remote/admin/proxy_requests.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

struct ProxyRow {
  std::string hostname;
  std::string proxy;
  std::string upstream;
  bool managed_by_mvd = false;
  std::string service_state;

  static constexpr auto json_fields() {
    using R = ProxyRow;
    return codec::record<R>("ProxyRow", codec::field("hostname", &R::hostname), codec::field("proxy", &R::proxy),
                            codec::field("upstream", &R::upstream), codec::field("managed_by_mvd", &R::managed_by_mvd),
                            codec::field("service_state", &R::service_state));
  }
  friend bool operator==(const ProxyRow&, const ProxyRow&) = default;
};

struct ProxyReport {
  RemoteActionStatus status = RemoteActionStatus::success;
  std::string summary;
  bool local_http = false;
  bool public_http = false;
  bool public_claim = false;
  std::string dns = "unknown";
  std::string provider_firewall = "unknown";
  bool ufw_changed = false;
  bool port_80_recommendation = false;
  std::vector<std::string> layers;
  std::vector<ProxyRow> rows;
  std::string nginx_integration = "unknown";
  std::string caddy_integration = "unknown";

  static constexpr auto json_fields() {
    using R = ProxyReport;
    return codec::record<R>(
        "ProxyReport", codec::field("status", &R::status), codec::field("summary", &R::summary),
        codec::field("local_http", &R::local_http), codec::field("public_http", &R::public_http),
        codec::field("public_claim", &R::public_claim), codec::field("dns", &R::dns),
        codec::field("provider_firewall", &R::provider_firewall), codec::field("ufw_changed", &R::ufw_changed),
        codec::field("port_80_recommendation", &R::port_80_recommendation), codec::field("layers", &R::layers),
        codec::field("rows", &R::rows), codec::field("nginx_integration", &R::nginx_integration),
        codec::field("caddy_integration", &R::caddy_integration));
  }
  friend bool operator==(const ProxyReport&, const ProxyReport&) = default;
};

// What the network checks reach: the resolver (getaddrinfo in the program)
// and the HTTP port (80); tests give their own.
struct ProxyNetwork {
  std::function<Result<std::vector<net::IpAddress>>(const std::string& host, std::uint16_t port)> resolve;
  std::uint16_t port = 80;
  // Whether an address is reached from the Internet; tests whose peer
  // listens on loopback let it stand for a public one.
  std::function<bool(const net::IpAddress&)> is_public = net::is_public_address;
};
const ProxyNetwork& system_proxy_network();

inline constexpr std::chrono::seconds kPublicHttpTimeout{10};  // connect, write and read each
inline constexpr std::size_t kPublicHttpAnswerLimit = 4'096;

// The distinct addresses in resolver order (none when resolution fails),
// or "Nom d'hôte refusé".
Result<std::vector<net::IpAddress>> resolve_proxy_hostname(std::string_view hostname, const ProxyNetwork& network);

enum class PublicHttpOutcome : std::uint8_t { answered, timeout, refused, failed };
// The report of a public check from what it observed.
ProxyReport public_http_report(PublicHttpOutcome outcome, std::optional<std::uint16_t> code, bool tls_redirect);

Result<ProxyReport> remote_proxy_apply(std::string_view workspace, const ProxyBody& body,
                                       const ProxyNetwork& network = system_proxy_network());

std::string proxy_report_to_json(const ProxyReport& report);

// The body of a read-only proxy tool call.
ProxyBody proxy_body_for_tool(std::string_view tool, const json::Value& arguments);
workspace::WorkspaceToolResult proxy_read_tool_result(std::string_view tool, const Result<ProxyReport>& report);

bool is_remote_proxy_tool(std::string_view tool);
// A change tool: the confirmation request, or the error record.
workspace::WorkspaceToolResult handle_remote_proxy_tool(std::string_view workspace, std::string_view tool,
                                                        const json::Value& arguments);
// Named "remote_proxy" whatever tool was called.
workspace::WorkspaceToolResult proxy_tool_error_result(std::string reason);

}  // namespace mvd
