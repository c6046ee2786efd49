#include "remote/admin/proxy_requests.hpp"

#include <array>

#include "app/message_catalog.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::string_view kRefusedPunctuation = "\t\n\f\r \"$&'()/;<>\\`|";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Four decimal numbers 0 to 255 joined by dots; never more than 15 bytes.
bool is_dotted_quad(std::string_view text) {
  if (text.size() > 15) return false;
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = text.find('.', at);
    const std::string_view part = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

json::Value one_text(std::string text) { return json::Array{json::Value(std::move(text))}; }

}  // namespace

std::string nginx_fragment_path(std::string_view hostname) {
  return std::string(kNginxManagedDir) + "/mvd-" + std::string(hostname) + ".conf";
}
std::string caddy_fragment_path(std::string_view hostname) {
  return std::string(kCaddyManagedDir) + "/mvd-" + std::string(hostname) + ".caddy";
}
std::string proxy_upstream(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

Result<std::string> validate_proxy_hostname(std::string_view text) {
  const Error refusal(i18n_translate("ssh.proxy.hostname"));
  std::string name(trim_unicode_space(text));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name.empty() || name.size() >= 254 || name == "localhost") return refusal;
  if (is_dotted_quad(name)) return refusal;
  if (contains(name, ":")) return refusal;
  for (char c : name)
    if (static_cast<unsigned char>(c) > 0x7f || kRefusedPunctuation.find(c) != std::string_view::npos) return refusal;
  if (name.starts_with("http://") || name.starts_with("https://") || contains(name, "/") || contains(name, "?"))
    return refusal;
  int labels = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = name.find('.', at);
    const std::string_view label =
        std::string_view(name).substr(at, dot == std::string::npos ? std::string_view::npos : dot - at);
    if (!valid_label(label)) return refusal;
    ++labels;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (labels < 2) return refusal;
  return name;
}

Result<json::Value> build_remote_proxy_preview(std::string_view server, const ProxyBody& body) {
  constexpr std::array<std::string_view, 5> kReadOnly{"dns_check", "proxy_list", "public_http", "proxy_verify",
                                                      "integration_status"};
  json::Object preview;
  preview.set("server", std::string(server));
  preview.set("provider_firewall", "unknown");
  for (std::string_view id : kReadOnly) {
    if (body.action != id) continue;
    preview.set("title", i18n_translate("ssh.proxy.section"));
    preview.set("action_id", body.action);
    return json::Value(std::move(preview));
  }
  preview.set("ufw_changed", false);
  if (body.action == "caddy_import") {
    preview.set("title", i18n_translate("ssh.proxy.enable_import"));
    preview.set("action", i18n_translate("ssh.proxy.enable_import"));
    preview.set("impact", i18n_translate("ssh.proxy.caddy_impact"));
    preview.set("hostname", "");
    preview.set("upstream", "127.0.0.1");
    preview.set("proxy", "caddy");
    preview.set("action_id", "caddy_import");
    preview.set("arguments", one_text(std::string(kCaddyImportLine)));
    return json::Value(std::move(preview));
  }
  auto hostname = validate_proxy_hostname(body.hostname);
  if (!hostname) return Error(hostname.message());
  if (body.action == "proxy_create" && body.upstream_port == 0) return Error(i18n_translate("ssh.proxy.port"));
  preview.set("title", i18n_translate("ssh.proxy.confirm_title"));
  preview.set("action", i18n_translate(body.action == "proxy_remove" ? "ssh.proxy.remove" : "ssh.proxy.configure"));
  preview.set("impact", i18n_translate("ssh.proxy.impact"));
  preview.set("hostname", *hostname);
  preview.set("upstream", proxy_upstream(body.upstream_port));
  preview.set("proxy", body.proxy);
  preview.set("action_id", body.action);
  preview.set("arguments", one_text(std::move(hostname).value()));
  return json::Value(std::move(preview));
}

}  // namespace mvd
