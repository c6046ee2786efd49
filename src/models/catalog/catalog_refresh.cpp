/*
 * Fetches the envelope over the network, passes the outcome, good or bad, to the store's
 * acceptance step and then stamps the check time, the last two under a single write lock. The
 * fetch ends before that lock is taken, so a slow server never holds up other catalog writers. The
 * due check reads the stamp the previous attempt left on disk, and the commands bound at the end
 * let IPC callers reach both refresh functions.
 */
#include "models/catalog/catalog_refresh.hpp"

#include <chrono>

#include "ipc/command_args.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "models/catalog/catalog_source_checks.hpp"
#include "models/catalog/catalog_trust_settings.hpp"
#include "models/catalog/model_catalog_view.hpp"
#include "net/http.hpp"

namespace mvd {
namespace {

constexpr std::chrono::seconds kAttemptLimit{8};
constexpr std::size_t kMaxRedirects = 2;

bool success_status(int status) { return status >= 200 && status <= 299; }

}  // namespace

CatalogDownload download_catalog(const std::string& url, const std::string& ca_file) {
  net::HttpClient client;
  if (!client.ok()) return Error("network");
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"accept", "application/json"}};
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAttemptLimit);
  request.body_cap = kCatalogBodyCap;
  request.ca_file = ca_file;
  // Sizes 1 and 2 of `visited` go on to the host check and 3 is refused. Each target is compared
  // with the URL just before it, so a chain of hops stays on one host.
  request.redirect_policy = [](const std::string& target, const std::vector<std::string>& visited) {
    if (visited.empty() || visited.size() > kMaxRedirects) return net::RedirectVerdict::refuse("redirect refused");
    if (!catalog_redirect_allowed(visited.back(), target)) return net::RedirectVerdict::refuse("redirect refused");
    return net::RedirectVerdict::follow();
  };
  // An error answer ends at its head: its body, however slow, is never read.
  request.on_head = [](const net::HttpResponse& head) { return success_status(head.status); };
  net::HttpResult result = client.request(request);
  if (!result.ok()) return Error(result.error().kind == net::HttpFailure::TooLarge ? "size" : "timeout");
  // Since on_head stops at an error head, such an answer (a 404, say) can still arrive as a
  // successful request without its body; this line turns it into a failure.
  if (!success_status(result->status)) return Error("network");
  return std::move(result).value().body;
}

bool catalog_refresh_due(std::uint64_t last, std::optional<std::uint64_t> now) {
  if (last == 0) return true;
  if (!now) return false;
  // A clock set back behind `last` counts as no time elapsed instead of wrapping to a huge
  // unsigned number. With last = 1000, now = 87399 gives 86399 and is not due; 87400 gives 86400
  // and is.
  const std::uint64_t elapsed = *now > last ? *now - last : 0;
  return elapsed >= kCatalogRefreshInterval;
}

CatalogTrustStatus refresh_catalog() {
  const auto endpoint = configured_catalog_endpoint();
  if (!endpoint) return catalog_status();
  const auto folder = catalog_dir();
  if (!folder) return catalog_status();

  const CatalogDownload outcome = download_catalog(*endpoint, catalog_trust_settings().ca_file);
  bool accepted = false;
  {
    const CatalogWriteLock lock = lock_catalog_writes();
    // The overload taking the lock is needed here: the other one locks the same non-recursive
    // mutex again.
    accepted = accept_fetched_catalog(*folder, outcome, lock).ok();
    // The attempt is recorded whatever happened; a failed write is not news.
    CatalogMeta meta = read_catalog_meta(*folder);
    // The record was read after the acceptance, so the version and source just written survive and
    // only the time changes. Without a usable clock it becomes 0, which makes the next check due
    // at once.
    meta.last_check_unix = catalog_clock_now().value_or(0);
    (void)replace_catalog_file(*folder / kCatalogMetaFile, codec::to_pretty(meta));
  }
  CatalogTrustStatus status = catalog_status();
  if (accepted) {
    status.source = "remote";
    status.warning.clear();
  }
  return status;
}

CatalogTrustStatus catalog_refresh_if_due() {
  const auto folder = catalog_dir();
  const std::uint64_t last = folder ? read_catalog_meta(*folder).last_check_unix : 0;
  if (!configured_catalog_endpoint()) return catalog_status();
  if (!catalog_refresh_due(last, catalog_clock_now())) return catalog_status();
  return refresh_catalog();
}

void bind_catalog_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind("catalog_status", [] { return catalog_status(); });
  // The download waits on its sockets, so the attempt runs on the blocking pool.
  registry.bind_blocking("catalog_refresh", run_time, [] { return refresh_catalog(); });
  registry.bind_blocking("catalog_refresh_if_due", run_time, [] { return catalog_refresh_if_due(); });
  // The view reads the store, the capability records and the catalog files.
  registry.bind_blocking("model_catalog_view", run_time, []() -> Result<ipc::JsonText> {
    return ipc::JsonText{TRY(write_model_catalog_view_json(build_model_catalog_view()))};
  });
}

}  // namespace mvd
