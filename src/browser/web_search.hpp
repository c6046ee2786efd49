// The agent's web search through a SearXNG instance: a local one (plain
// http on 127.0.0.1 or localhost with an explicit port) or a public https
// one with an optional bearer token. The settings file "web-search.json"
// names the provider and the endpoint; its token, when one is found there,
// moves once into the Secret Service and leaves the file. Queries are guarded
// before anything leaves the machine; at most five results come back as a
// bounded block of untrusted text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/page_fetch.hpp"
#include "net/public_url.hpp"
#include "net/url.hpp"
#include "platform/result.hpp"
#include "platform/secret_text.hpp"

namespace mvd::browser {

inline constexpr std::string_view kSecretService = "mirvalde";
inline constexpr std::string_view kSearchTokenAccount = "web-search-auth-token";

struct WebSearchConfig {
  std::string provider_id = "unconfigured";
  std::string endpoint;
  platform::SecretText auth_token;  // trimmed when used
};

// The file's three keys, each when it is a string; the defaults otherwise
// (missing file, read error, not JSON). Never fails.
WebSearchConfig read_web_search_config(const std::filesystem::path& path);

// The settings of a search or a status: the file in the data folder, its
// token moved into the Secret Service first (the file rewritten without
// it); the token used is the Secret Service's, for the remote provider only.
WebSearchConfig load_web_search_settings();

class WebSearchProvider {
 public:
  virtual ~WebSearchProvider() = default;
  virtual std::string provider_id() const = 0;
  virtual bool is_configured() const = 0;
};
std::unique_ptr<WebSearchProvider> web_search_provider_from_settings(const WebSearchConfig& config);

Result<net::Url> validate_local_search_endpoint(std::string_view endpoint);
Result<net::Url> validate_remote_search_endpoint(std::string_view endpoint);

Result<std::string> check_web_search_query(std::string_view query, std::string_view workspace);
bool query_leaks_workspace_path(std::string_view text, std::string_view workspace);

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string provider = "searxng";
  std::uint32_t rank = 0;
  friend bool operator==(const WebSearchResult&, const WebSearchResult&) = default;
};

Result<std::vector<WebSearchResult>> parse_searxng_response(std::string_view text);
std::string clip_search_field(std::string_view text, std::size_t n);
std::string join_search_result_lines(const std::vector<WebSearchResult>& results);

struct WrappedSearchResults {
  std::string text;
  bool truncated = false;
};
WrappedSearchResults wrap_untrusted_search_results(const std::vector<WebSearchResult>& results);

std::string web_access_failure_message(std::string_view code);
FetchedPage web_access_failure(std::string_view code);
FetchedPage web_access_unavailable(std::string_view reason);

// How requests to the instance find their addresses and their trust; the
// program uses the defaults, tests their own policy and CA.
struct WebRequestSeam {
  net::AddressPolicy policy = net::system_address_policy();
  std::string ca_file;
};

// A GET of the instance for the given address: no proxy, no redirect, 2 s to
// connect, the bearer header for the remote provider with a token. A remote
// host is resolved through the seam's policy and must be public all through;
// the request is pinned to those addresses. Fails (the caller's "down") when
// it is not.
Result<net::HttpRequest> search_instance_request(const WebSearchConfig& config, const net::Url& address,
                                                 std::chrono::milliseconds total, const WebRequestSeam& seam);

// The search; a failure is its French message.
Result<FetchedPage> run_web_search_tool(std::string_view query, std::string_view workspace,
                                        const WebRequestSeam& seam = {});

}  // namespace mvd::browser
