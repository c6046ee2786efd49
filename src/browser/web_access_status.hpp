// Whether web search and page reading can be offered: the configured
// provider, a probe of its health route (kept 19 whole seconds in one
// process-wide slot), and the local-only mode. Uploads and posts are never
// allowed: the web tools only GET.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "browser/web_search.hpp"
#include "records/codec/codec.hpp"

namespace mvd::browser {

struct WebAccessStatus {
  std::string search;
  std::string search_reason;
  std::string provider_id;
  std::string fetch_page;
  bool upload_allowed = false;
  bool post_allowed = false;

  static constexpr auto json_fields() {
    using R = WebAccessStatus;
    return codec::record<R>("WebAccessStatus", codec::field("search", &R::search),
                            codec::field("search_reason", &R::search_reason), codec::field("provider_id", &R::provider_id),
                            codec::field("fetch_page", &R::fetch_page), codec::field("upload_allowed", &R::upload_allowed),
                            codec::field("post_allowed", &R::post_allowed));
  }
};

struct SearchHealth {
  std::string state;   // "AVAILABLE" or "UNAVAILABLE"
  std::string reason;  // the provider id, or why not
  friend bool operator==(const SearchHealth&, const SearchHealth&) = default;
};

// The last probe and when it finished; the lock is held only to read or
// replace it.
class SearchHealthCache {
 public:
  using Clock = std::chrono::steady_clock;
  std::optional<SearchHealth> fresh(Clock::time_point now) const;
  void store(SearchHealth health, Clock::time_point at);

 private:
  mutable std::mutex mutex_;
  std::optional<SearchHealth> health_;
  Clock::time_point at_{};
};
SearchHealthCache& search_health_cache();

SearchHealth check_search_provider_health(const WebSearchConfig& config, const WebRequestSeam& seam = {});

struct WebStatusSeam {
  WebRequestSeam request;
  SearchHealthCache* cache = nullptr;  // none: the process-wide slot
  std::function<SearchHealthCache::Clock::time_point()> now;  // none: the steady clock
};
WebAccessStatus web_access_status(const WebStatusSeam& seam = {});

}  // namespace mvd::browser
