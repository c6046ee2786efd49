/*
 * Decides which catalog is served and which fetched one may replace it. Loading and accepting
 * share one version floor, so a catalog that would be refused on arrival is not served from disk
 * either. Writers take turns under one mutex, while readers take no part in it and rely on files
 * being replaced in a single step. The trust warning lives only in memory: acceptance sets or
 * clears it, and loading copies it into its answer.
 */
#include "models/catalog/catalog_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "models/catalog/builtin_catalog.hpp"
#include "models/catalog/catalog_checks.hpp"
#include "models/catalog/catalog_envelope.hpp"
#include "models/catalog/catalog_source_checks.hpp"
#include "models/catalog/catalog_trust_settings.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

// One byte past the envelope limit, so that a longer file is seen as such.
constexpr std::size_t kLkgReadLimit = kMaxSignedCatalogBytes + 1;

// The shared objects are function-local statics, so each is built on first use, even when that use
// comes from another file's static initialisation.
std::mutex& warning_mutex() {
  static std::mutex m;
  return m;
}
std::string& warning_text() {
  static std::string w;
  return w;
}
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

// At most `limit` bytes of a regular file. Anything else there (a pipe, a
// folder, a device) counts as absent, and opening never waits on it.
std::optional<std::string> read_regular_prefix(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  platform::FileHandle handle(fd);
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so the file that was checked is
  // the one that gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.resize(limit);
  std::size_t have = 0;
  // A single read may return fewer bytes than asked for, so this goes on until the end of the file
  // or the limit. A longer file is cut without notice; a caller that must detect this asks for one
  // byte more than it allows.
  while (have < limit) {
    const ssize_t n = ::read(fd, bytes.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// Swaps only the last extension: "catalog-lkg.json" with ".part" becomes "catalog-lkg.part".
std::filesystem::path with_extension(const std::filesystem::path& target, std::string_view ext) {
  std::filesystem::path p = target;
  p.replace_extension(ext);
  return p;
}

// An envelope that is absent or fails verification gives nothing, so a damaged file cannot raise
// the floor.
std::optional<std::uint32_t> verified_lkg_version(const std::filesystem::path& folder,
                                                  const std::vector<TrustedCatalogKey>& keys) {
  auto bytes = read_regular_prefix(folder / kCatalogLkgFile, kLkgReadLimit);
  if (!bytes) return std::nullopt;
  auto verified = verify_signed_catalog(*bytes, keys);
  if (!verified.ok()) return std::nullopt;
  return verified.value().catalog_version;
}

}  // namespace

std::optional<std::filesystem::path> catalog_dir() {
  if (auto value = env_override_value(env::catalog_dir.variable, env::catalog_dir.form))
    return std::filesystem::path(*value);
  return app_data_path(env::catalog_dir.default_item);
}

CatalogMeta read_catalog_meta(const std::filesystem::path& folder) {
  auto bytes = read_regular_prefix(folder / kCatalogMetaFile, 64 * 1024);
  if (!bytes) return {};
  auto meta = codec::from_text<CatalogMeta>(*bytes);
  // The defaults hold version 0 and check time 0: an unreadable record adds nothing to the floor
  // and makes a refresh due immediately.
  return meta.ok() ? std::move(meta).value() : CatalogMeta{};
}

// A broken configuration, a refused URL and a missing one all look the same to callers, and each
// of them turns the refresh off.
std::optional<std::string> configured_catalog_endpoint() {
  auto endpoint = codec::from_text<ProductionEndpoint>(catalog_trust_settings().endpoint_json);
  if (!endpoint.ok() || !endpoint.value().url) return std::nullopt;
  const std::string url(trim_unicode_space(*endpoint.value().url));
  if (url.empty() || !validate_catalog_url(url).ok()) return std::nullopt;
  return url;
}

ProductCatalog builtin_catalog() {
  auto parsed = parse_product_catalog(builtin_catalog_text());
  if (!parsed.ok()) {
    // A build fault that the built-in catalog's tests keep from shipping.
    std::fputs("bundled catalog\n", stderr);
    std::abort();
  }
  return std::move(parsed).value();
}

namespace {
// With accepted version 7 and built-in version 5 the floor is 7. Once a newer program carries
// version 9 the floor is 9, and the stored version 7 gives way to the built-in catalog.
std::uint32_t load_floor(const std::filesystem::path& folder) {
  return std::max(read_catalog_meta(folder).accepted_version, builtin_catalog().catalog_version);
}
}  // namespace

// The stored envelope must reach the floor, not exceed it: after a normal acceptance its version
// equals the recorded one, so a strict comparison would never serve it. Failures on the way end in
// the built-in catalog, not in an error.
ActiveCatalog load_active_catalog() {
  ActiveCatalog active;
  bool from_lkg = false;
  if (auto folder = catalog_dir()) {
    if (auto bytes = read_regular_prefix(*folder / kCatalogLkgFile, kLkgReadLimit)) {
      auto verified = verify_signed_catalog(*bytes, catalog_trust_settings().trusted_keys);
      // The floor of the acceptance holds here too: a signed catalog older
      // than the accepted one (or the built-in one) written into the file
      // is not served.
      if (verified.ok() && verified.value().catalog_version >= load_floor(*folder)) {
        active.catalog = std::move(verified).value();
        active.trust_source = "lkg";
        from_lkg = true;
      }
    }
  }
  if (!from_lkg) {
    active.catalog = builtin_catalog();
    active.trust_source = "bundled";
  }
  active.trust_warning = catalog_trust_warning();
  return active;
}

std::string catalog_trust_warning() {
  std::lock_guard lock(warning_mutex());
  return warning_text();
}

void set_catalog_trust_warning(std::string warning) {
  std::lock_guard lock(warning_mutex());
  warning_text() = std::move(warning);
}

Result<void> replace_catalog_file(const std::filesystem::path& target, std::string_view content) {
  // The folder may not exist before the first write, so it is created here.
  if (!platform::make_private_folders(target.parent_path()).ok()) return Error("catalog");
  if (!platform::atomic_replace_private(target, content).ok()) return Error("catalog");
  // Names an older way of replacing left behind after a crash.
  std::error_code ignored;
  std::filesystem::remove(with_extension(target, ".part"), ignored);
  std::filesystem::remove(with_extension(target, ".bak"), ignored);
  return {};
}

CatalogWriteLock lock_catalog_writes() { return CatalogWriteLock(write_mutex()); }

std::optional<std::uint64_t> catalog_clock_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// Must not be called while holding the write lock, since the mutex is not recursive and the thread
// would wait for itself.
Result<ProductCatalog> accept_fetched_catalog(const std::filesystem::path& folder, const CatalogDownload& outcome) {
  const CatalogWriteLock lock = lock_catalog_writes();
  return accept_fetched_catalog(folder, outcome, lock);
}

Result<ProductCatalog> accept_fetched_catalog(const std::filesystem::path& folder, const CatalogDownload& outcome,
                                              const CatalogWriteLock& /*held*/) {
  if (!outcome.ok()) {
    // "size" shows up as "network" in the warning, while the returned error keeps the original
    // word.
    set_catalog_trust_warning(outcome.message() == "timeout" ? "timeout" : "network");
    return Error(outcome.message());
  }
  const auto keys = catalog_trust_settings().trusted_keys;
  auto verified = verify_signed_catalog(outcome.value(), keys);
  if (!verified.ok()) return Error(verified.message());
  ProductCatalog catalog = std::move(verified).value();

  // The floor also counts what is on disk and in the program, so that a lost
  // or stale metadata file never lets an older signed catalog back in.
  std::uint32_t floor = load_floor(folder);
  // Suppose the metadata is lost, the built-in version is 5 and the stored envelope is version 8.
  // load_floor gives 5 and this line raises it to 8, so a fetched 7 is refused, while a fetched 8
  // is accepted again.
  if (auto on_disk = verified_lkg_version(folder, keys)) floor = std::max(floor, *on_disk);
  if (catalog.catalog_version < floor) {
    set_catalog_trust_warning("older");
    return Error(i18n_translate("catalog.trust.older"));
  }

  // The downloaded bytes are stored as they came, because each load verifies the signature again.
  // The envelope goes before the metadata: if the second write fails, a new version 9 beside a
  // recorded 8 is still served. The other way round, the old envelope would fall below a recorded
  // 9 and the built-in catalog would take over.
  if (!replace_catalog_file(folder / kCatalogLkgFile, outcome.value()).ok()) return Error("catalog");
  const CatalogMeta accepted{catalog.catalog_version, catalog_clock_now().value_or(0), "lkg"};
  if (!replace_catalog_file(folder / kCatalogMetaFile, codec::to_pretty(accepted)).ok()) return Error("catalog");
  set_catalog_trust_warning("");
  return catalog;
}

// No lock spans these reads, so when a refresh lands in between, checked_at can be newer than the
// version reported with it.
CatalogTrustStatus catalog_status() {
  const ActiveCatalog active = load_active_catalog();
  CatalogTrustStatus status;
  status.source = active.trust_source;
  status.version = active.catalog.catalog_version;
  status.schema = active.catalog.schema;
  status.configured = configured_catalog_endpoint().has_value();
  status.warning = active.trust_warning;
  if (auto folder = catalog_dir()) status.checked_at = read_catalog_meta(*folder).last_check_unix;
  return status;
}

}  // namespace mvd
