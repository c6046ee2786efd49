/*
 * Reports whether web search and page fetch are available. web_access_status loads the settings,
 * answers at once when no provider is configured or local-only mode is on, and otherwise uses the
 * cached health or runs check_search_provider_health and stores its outcome. Failed probes are
 * cached like successful ones.
 */
#include "browser/web_access_status.hpp"

#include "app/privacy.hpp"
#include "net/http.hpp"

namespace mvd::browser {

std::optional<SearchHealth> SearchHealthCache::fresh(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!health_) return std::nullopt;
  // Whole seconds elapsed: 19.9 s still counts as 19.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - at_).count();
  // A probe stored at 100 s serves until just before 120 s, when the count reaches 20. A negative
  // count means `now` lies a whole second or more before the stored time.
  if (whole < 0 || whole > 19) return std::nullopt;
  return health_;
}

void SearchHealthCache::store(SearchHealth health, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  health_ = std::move(health);
  at_ = at;
}

SearchHealthCache& search_health_cache() {
  static SearchHealthCache cache;
  return cache;
}

SearchHealth check_search_provider_health(const WebSearchConfig& config, const WebRequestSeam& seam) {
  if (!web_search_provider_from_settings(config)->is_configured()) return {"UNAVAILABLE", "provider required"};
  if (privacy_status()) return {"UNAVAILABLE", "local_only"};
  // Only "searxng-remote" gets the remote rules; any other provider id must pass the local check.
  auto base = config.provider_id == "searxng-remote" ? validate_remote_search_endpoint(config.endpoint)
                                                      : validate_local_search_endpoint(config.endpoint);
  if (!base.ok()) return {"UNAVAILABLE", "provider required"};
  // SearXNG's health route.
  auto address = net::resolve_url(*base, "healthz");
  if (!address.ok()) return {"UNAVAILABLE", "down"};
  auto request = search_instance_request(config, *address, std::chrono::seconds(2), seam);
  if (!request.ok()) return {"UNAVAILABLE", "down"};
  // The body is not read.
  request->method = "GET";
  // The status alone decides, so no body is needed: 204 means available, 503 means down.
  request->body_cap = 0;
  request->truncate_at_cap = true;
  net::HttpResult response = net::http_request(*request);
  if (!response.ok())
    return {"UNAVAILABLE", response.error().kind == net::HttpFailure::TimedOut ? "timeout" : "down"};
  if (response->status >= 200 && response->status <= 299) return {"AVAILABLE", config.provider_id};
  return {"UNAVAILABLE", "down"};
}

WebAccessStatus web_access_status(const WebStatusSeam& seam) {
  const WebSearchConfig config = load_web_search_settings();
  const auto provider = web_search_provider_from_settings(config);
  const bool local_only = privacy_status();
  WebAccessStatus status;
  status.provider_id = provider->is_configured() ? provider->provider_id() : "unconfigured";
  SearchHealth health;
  if (!provider->is_configured()) {
    health = {"UNAVAILABLE", "provider required"};
  } else if (local_only) {
    // Decided ahead of the cache, so switching to local-only shows at once instead of after a kept
    // "AVAILABLE" expires.
    health = {"UNAVAILABLE", "local_only"};
  } else {
    SearchHealthCache& cache = seam.cache ? *seam.cache : search_health_cache();
    auto now = [&] { return seam.now ? seam.now() : SearchHealthCache::Clock::now(); };
    if (auto kept = cache.fresh(now())) {
      health = *kept;
    } else {
      health = check_search_provider_health(config, seam.request);
      // The clock is read again after the probe, so its duration does not count as age. No lock is
      // held meanwhile: two callers that both miss will both probe, and the later store stays.
      cache.store(health, now());
    }
  }
  status.search = health.state;
  status.search_reason = health.reason;
  // Fetching needs no search provider, so only the local-only mode matters here.
  status.fetch_page = local_only ? "UNAVAILABLE" : "AVAILABLE";
  return status;
}

}  // namespace mvd::browser
