// Loaded into the web processes of the browser tabs only. A request of a
// page (or a redirect of one) to another host that is this machine or a
// local network is cancelled here, whatever the spelling: an address
// literal ("[::]", mapped forms), "localhost" and "*.localhost" with or
// without a trailing dot, and a name by the addresses it resolves to. The
// content rules of the tab views catch the written forms too, and the
// window's connection relay judges every connection again by the address it
// reaches (WebSockets included, which never reach this module). The page's
// own host and the tab's own navigations are the window's to judge.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace {

bool local_v4(std::uint32_t a) {
  const unsigned first = a >> 24, second = (a >> 16) & 0xff;
  return first == 0 || first == 10 || first == 127 || (first == 169 && second == 254) ||
         (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168) ||
         (first == 100 && second >= 64 && second <= 127);
}

bool local_address(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return local_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  if (address->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::uint32_t v4;
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return local_v4(ntohl(v4));
  }
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
         (a.s6_addr[0] & 0xfe) == 0xfc;
}

// Any address of the name is local. A name that does not resolve is left to
// the network, which fails it the same way.
bool resolves_local(const std::string& host) {
  static std::map<std::string, bool> seen;  // the web process's main thread only
  if (auto it = seen.find(host); it != seen.end()) return it->second;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  bool local = false;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    for (const addrinfo* a = found; a != nullptr && !local; a = a->ai_next) local = local_address(a->ai_addr);
    ::freeaddrinfo(found);
  }
  if (seen.size() > 512) seen.clear();
  seen.emplace(host, local);
  return local;
}

std::string host_of(const char* uri) {
  if (uri == nullptr) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string host;
  const char* scheme = g_uri_get_scheme(parsed);
  const bool web = scheme != nullptr && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0 ||
                                         g_ascii_strcasecmp(scheme, "ws") == 0 || g_ascii_strcasecmp(scheme, "wss") == 0);
  if (web && g_uri_get_host(parsed) != nullptr) {
    gchar* lower = g_ascii_strdown(g_uri_get_host(parsed), -1);
    host = lower;
    g_free(lower);
  }
  g_uri_unref(parsed);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// The host is local by what it says: an address literal of a local range,
// "localhost" or a name under it. None when it says nothing (a name).
std::optional<bool> local_by_text(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, bare.c_str(), &v4.sin_addr) == 1) return local_address(reinterpret_cast<sockaddr*>(&v4));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) == 1) return local_address(reinterpret_cast<sockaddr*>(&v6));
  return std::nullopt;
}

bool is_local(const std::string& host) {
  const auto by_text = local_by_text(host);
  return by_text ? *by_text : resolves_local(host);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const std::string host = host_of(webkit_uri_request_get_uri(request));
  if (host.empty()) return FALSE;
  // A redirect, of the tab's own page too, reaches this machine or a local
  // network only on the host that redirected.
  if (redirected != nullptr) {
    if (host_of(webkit_uri_response_get_uri(redirected)) == host) return FALSE;
    return is_local(host) ? TRUE : FALSE;
  }
  const std::string page_host = host_of(webkit_web_page_get_uri(page));
  // No page yet: the tab's first page, which the window has judged.
  if (page_host.empty() || page_host == host) return FALSE;
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    const char* dest = soup_message_headers_get_one(headers, "Sec-Fetch-Dest");
    if (dest != nullptr && std::strcmp(dest, "document") == 0) return FALSE;  // the tab's own navigation
  }
  return is_local(host) ? TRUE : FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
