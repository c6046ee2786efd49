#include "remote/admin/proxy_checks.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "app/message_catalog.hpp"
#include "app/privacy.hpp"
#include "platform/process_output.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "remote/admin/admin_requests.hpp"
#include "remote/admin/tool_arguments.hpp"

namespace mvd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWebLocalOnly = "Mode local uniquement : Web est interdit.";

constexpr std::array<std::string_view, 4> kChangeTools{"remote_proxy_create", "remote_proxy_remove",
                                                       "remote_caddy_enable_mvd_import",
                                                       "remote_proxy_prepare_nginx_integration"};
constexpr std::array<std::string_view, 5> kReadTools{"remote_dns_check", "remote_public_http_check",
                                                     "remote_proxy_integration_status", "remote_proxy_verify",
                                                     "remote_proxy_list"};

Error translated(std::string_view key) { return Error(i18n_translate(key)); }

ProxyReport report_with(std::string summary) {
  ProxyReport r;
  r.summary = std::move(summary);
  return r;
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// A non-blocking connect raced against its deadline, then back to blocking
// with the read and write timeouts on the socket.
PublicHttpOutcome connect_to(Socket& s, const net::IpAddress& address, std::uint16_t port) {
  sockaddr_storage storage{};
  const socklen_t length = net::to_socket_address(address, port, storage);
  s.fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return PublicHttpOutcome::failed;
  auto judged = [](int error) {
    if (error == ETIMEDOUT) return PublicHttpOutcome::timeout;
    if (error == ECONNREFUSED) return PublicHttpOutcome::refused;
    return PublicHttpOutcome::failed;
  };
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return judged(errno);
    const Clock::time_point deadline = Clock::now() + kPublicHttpTimeout;
    pollfd p{s.fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, remaining_ms(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return PublicHttpOutcome::timeout;
    if (ready < 0) return PublicHttpOutcome::failed;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return PublicHttpOutcome::failed;
    if (error != 0) return judged(error);
  }
  const int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return PublicHttpOutcome::failed;
  const timeval limit{static_cast<time_t>(kPublicHttpTimeout.count()), 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return PublicHttpOutcome::answered;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Until the limit, the end of the head, the server's close or the read
// timeout (counted once for the whole answer): one read may hold only the
// first piece of what the server sent.
std::string read_answer(int fd) {
  std::string answer;
  const Clock::time_point deadline = Clock::now() + kPublicHttpTimeout;
  std::array<char, kPublicHttpAnswerLimit> buffer{};
  while (answer.size() < kPublicHttpAnswerLimit && answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, buffer.data(), kPublicHttpAnswerLimit - answer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return answer;
}

std::optional<std::uint16_t> status_code(std::string_view answer) {
  std::string_view line = answer.substr(0, answer.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t at = 0;
  auto next_token = [&]() -> std::string_view {
    while (at < line.size() && is_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    return line.substr(start, at - start);
  };
  next_token();
  std::string_view token = next_token();
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xffff) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool has_tls_redirect(std::string_view answer) {
  while (!answer.empty()) {
    const std::size_t end = answer.find('\n');
    std::string line(answer.substr(0, end));
    for (char& c : line)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (line.starts_with("location:") && line.find("https://") != std::string::npos) return true;
    if (end == std::string_view::npos) break;
    answer.remove_prefix(end + 1);
  }
  return false;
}

ProxyReport local_address_report(const net::IpAddress& address) {
  ProxyReport r = public_http_report(PublicHttpOutcome::failed, std::nullopt, false);
  r.summary = i18n_translate("ssh.proxy.public_local", {{"address", address.text()}});
  return r;
}

ProxyReport public_http_check(std::string_view text, const ProxyNetwork& network) {
  auto hostname = validate_proxy_hostname(text);
  if (!hostname) {
    ProxyReport refused = report_with(hostname.message());
    refused.status = RemoteActionStatus::failed;
    return refused;
  }
  // One resolution: the address reported is the address reached.
  auto addresses = resolve_proxy_hostname(*hostname, network);
  if (!addresses || addresses->empty()) return public_http_report(PublicHttpOutcome::failed, std::nullopt, false);
  // An answer from a local or private address proves nothing of the public
  // site: say where the name points instead of reaching it.
  for (const net::IpAddress& a : *addresses)
    if (!network.is_public(a)) return local_address_report(a);
  Socket s;
  const PublicHttpOutcome connected = connect_to(s, addresses->front(), network.port);
  if (connected != PublicHttpOutcome::answered) return public_http_report(connected, std::nullopt, false);
  const std::string request = "GET / HTTP/1.0\r\nHost: " + *hostname + "\r\nConnection: close\r\n\r\n";
  if (!send_all(s.fd, request)) return public_http_report(PublicHttpOutcome::timeout, std::nullopt, false);
  const std::string answer = platform::decode_utf8_lossy(read_answer(s.fd));
  return public_http_report(PublicHttpOutcome::answered, status_code(answer), has_tls_redirect(answer));
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

const ProxyNetwork& system_proxy_network() {
  static const ProxyNetwork network{net::resolve_host_addresses, 80};
  return network;
}

Result<std::vector<net::IpAddress>> resolve_proxy_hostname(std::string_view hostname, const ProxyNetwork& network) {
  auto name = validate_proxy_hostname(hostname);
  if (!name) return Error(name.message());
  auto found = network.resolve(*name, 80);
  if (!found) return std::vector<net::IpAddress>{};
  std::vector<net::IpAddress> distinct;
  for (const net::IpAddress& a : *found)
    if (std::find(distinct.begin(), distinct.end(), a) == distinct.end()) distinct.push_back(a);
  return distinct;
}

ProxyReport public_http_report(PublicHttpOutcome outcome, std::optional<std::uint16_t> code, bool tls_redirect) {
  ProxyReport r;
  if (outcome == PublicHttpOutcome::timeout) {
    r.status = RemoteActionStatus::timeout;
    r.summary = i18n_translate("ssh.proxy.public_timeout");
  } else if (tls_redirect) {
    r.summary = i18n_translate("ssh.proxy.tls_redirect");
  } else if (outcome == PublicHttpOutcome::refused) {
    r.status = RemoteActionStatus::failed;
    r.summary = i18n_translate("ssh.proxy.public_refused");
  } else if (outcome == PublicHttpOutcome::answered && code && (*code == 200 || *code == 301 || *code == 302)) {
    r.public_http = true;
    r.summary = i18n_translate("ssh.proxy.public_ok");
  } else {
    r.status = RemoteActionStatus::failed;
    r.summary = i18n_translate("ssh.proxy.public_failed");
  }
  r.layers = {"application:unknown", "docker:unknown", "proxy:unknown", "os_firewall:blocked", "dns:unknown",
              r.public_http ? "public_http:ok" : "public_http:unknown", "provider_firewall:unknown"};
  return r;
}

Result<ProxyReport> remote_proxy_apply(std::string_view workspace, const ProxyBody& body,
                                       const ProxyNetwork& network) {
  if (!trim_unicode_space(workspace).starts_with("ssh:")) return translated("ssh.admin.local");
  const std::string& action = body.action;
  if (action == "dns_check" || action == "public_http") {
    // Both reach other hosts from this computer: a name lookup at least.
    if (privacy_status()) return Error(std::string(kWebLocalOnly));
    if (action == "public_http") return public_http_check(body.hostname, network);
    auto addresses = resolve_proxy_hostname(body.hostname, network);
    if (!addresses) return Error(addresses.message());
    std::string joined;
    for (const net::IpAddress& a : *addresses) joined += (joined.empty() ? "" : ", ") + a.text();
    return report_with(joined.empty() ? i18n_translate("ssh.proxy.public_failed") : std::move(joined));
  }
  if (action == "integration_status") return report_with(i18n_translate("ssh.proxy.integration_unknown"));
  if (action == "proxy_create" || action == "proxy_remove" || action == "caddy_import" || action == "nginx_prepare") {
    if (!body.confirmed) return translated("ssh.admin.confirm_required");
    return translated(action == "caddy_import" ? "ssh.proxy.unproven" : "ssh.proxy.nginx_unconfirmed");
  }
  return translated("ssh.disconnected");
}

std::string proxy_report_to_json(const ProxyReport& report) { return codec::to_compact(report); }

ProxyBody proxy_body_for_tool(std::string_view tool, const json::Value& arguments) {
  ProxyBody body;
  body.action = tool == "remote_dns_check"                  ? "dns_check"
                : tool == "remote_proxy_verify"             ? "proxy_verify"
                : tool == "remote_public_http_check"        ? "public_http"
                : tool == "remote_proxy_integration_status" ? "integration_status"
                                                            : "proxy_list";
  body.proxy = text_argument(arguments, "proxy_type");
  body.hostname = text_argument(arguments, "hostname");
  body.upstream_port = static_cast<std::uint16_t>(non_negative_argument(arguments, "upstream_port").value_or(0) & 0xffffu);
  return body;
}

workspace::WorkspaceToolResult proxy_read_tool_result(std::string_view tool, const Result<ProxyReport>& report) {
  return remote_run_tool_result(tool, report, proxy_report_to_json);
}

bool is_remote_proxy_tool(std::string_view tool) { return listed(kChangeTools, tool) || listed(kReadTools, tool); }

workspace::WorkspaceToolResult proxy_tool_error_result(std::string reason) {
  return remote_tool_refusal("remote_proxy", std::move(reason));
}

workspace::WorkspaceToolResult handle_remote_proxy_tool(std::string_view workspace, std::string_view tool,
                                                        const json::Value& arguments) {
  static constexpr std::array<std::string_view, 5> kAccepted{"hostname", "proxy_type", "workspace_id",
                                                             "upstream_port", "expected_hash"};
  if (!argument_keys_within(arguments, kAccepted))
    return proxy_tool_error_result(i18n_translate("ssh.shell_unavailable"));
  if (!trim_unicode_space(workspace).starts_with("ssh:"))
    return proxy_tool_error_result(i18n_translate("ssh.admin.local"));
  if (!listed(kChangeTools, tool)) return proxy_tool_error_result(i18n_translate("ssh.disconnected"));
  const std::optional<std::uint64_t> port = non_negative_argument(arguments, "upstream_port");
  json::Object confirmation;
  confirmation.set("title", i18n_translate("ssh.proxy.confirm_title"));
  confirmation.set("server", std::string(without_ssh_prefixes(trim_unicode_space(workspace))));
  confirmation.set("hostname", text_argument(arguments, "hostname"));
  confirmation.set("upstream", "127.0.0.1:" + std::to_string(port.value_or(0)));
  confirmation.set("provider_firewall", "unknown");
  confirmation.set("ufw_changed", false);
  return remote_confirmation_needed(tool, json::to_compact(json::Value(std::move(confirmation))));
}

}  // namespace mvd
