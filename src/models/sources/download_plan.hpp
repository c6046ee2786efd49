// A download starts from a plan: a repository and a file, checked, and the
// one URL of the configured hub the file comes from. The host policy says
// which hosts a download may talk to, over every redirect as well.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "net/public_url.hpp"
#include "net/url.hpp"
#include "platform/result.hpp"

namespace mvd::models {

struct DownloadPlan {
  std::string source;      // "huggingface"
  std::string repository;  // "owner/name"
  std::string file;        // "sub/model.Q4_K_M.gguf"
  std::string url;         // "<base>/owner/name/resolve/main/sub/model.Q4_K_M.gguf"
};

// The hub base address without its trailing slashes, ready for paths to be
// appended; the text of hf.hub_refused, naming the address, for
// credentials, a path, a query, a fragment or a host that is not allowed.
Result<std::string> hub_base_prefix(std::string_view base_url);

// The plan of a repository and file at a hub base address; a refused base
// is hub_base_prefix's refusal, any other the text of hf.invalid.
Result<DownloadPlan> download_plan(std::string_view base_url, std::string_view repository, std::string_view file);

// http://127.0.0.1 on any port (a local stand-in), or https to one of the
// hub's hosts; nothing else (no other address, no "localhost").
bool is_allowed_download_host(const net::Url& url);

// At most three redirects, each to an allowed host, and to the local
// stand-in's address only from a download that started there: a host off
// the hub is refused with the text of hf.redirect_refused, a fourth redirect
// with kDownloadRedirectLimit; each refusal's code is its key.
// Every hop to a host name is pinned as download_pins judges it.
inline constexpr std::string_view kDownloadRedirectLimit = "redirect limit";
inline constexpr std::string_view kRedirectLimitCode = "hf.redirect_limit";
net::RedirectVerdict download_redirect_policy(const std::string& target, const std::vector<std::string>& visited);
// The same with the addresses judged by `addresses` (tests choose names).
net::RedirectVerdict judge_download_redirect(const std::string& target, const std::vector<std::string>& visited,
                                             const net::AddressPolicy& addresses);

// The addresses a connection of a download (or of the hub's explorer) to
// `url` may use: its name resolved now, and every address public (not this
// machine's, its network's or a local range's), the connection pinned to
// exactly those; none for the local stand-in's address, which is its own.
// A name that reaches anything else is refused whole, with the text of
// hf.address_refused naming it; one that does not resolve with the HTTP
// client's text of an unknown name.
Result<std::vector<net::PinnedHost>> download_pins(const net::Url& url,
                                                   const net::AddressPolicy& addresses = net::system_address_policy());
// `request` to the hub, pinned for its URL; the refusal of download_pins.
Result<void> pin_hub_request(net::HttpRequest& request);

// Where a plan's file lies: its store root, the install-relative path, the
// installed file and the partial file.
struct DownloadPaths {
  std::filesystem::path root;
  std::filesystem::path relative;
  std::filesystem::path target;
  std::filesystem::path part;
};

// The root for the file (the vision root for projectors), else the model
// store root; an error (hf.invalid) when no root or relative path can be
// formed.
Result<DownloadPaths> download_paths(const DownloadPlan& plan);

}  // namespace mvd::models
