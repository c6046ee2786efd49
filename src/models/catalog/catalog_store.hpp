// The catalog store: which catalog is in force (the last accepted signed
// envelope, verified again on every load, else the built-in one), how far it
// can be trusted, and the only writer of the catalog folder. Nothing is
// cached but the trust warning, one text under its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "models/catalog/catalog_records.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

inline constexpr std::string_view kCatalogLkgFile = "catalog-lkg.json";
inline constexpr std::string_view kCatalogMetaFile = "catalog-meta.json";

// catalog-meta.json.
struct CatalogMeta {
  std::uint32_t accepted_version = 0;
  std::uint64_t last_check_unix = 0;
  std::string source;
  friend bool operator==(const CatalogMeta&, const CatalogMeta&) = default;
  static constexpr auto json_fields() {
    using S = CatalogMeta;
    return codec::record<S>("CatalogMeta", codec::field("accepted_version", &S::accepted_version),
                            codec::defaulted("last_check_unix", &S::last_check_unix),
                            codec::defaulted("source", &S::source));
  }
};

// The answer of the three catalog commands.
struct CatalogTrustStatus {
  std::string source;  // "lkg" or "bundled"; "remote" right after an acceptance
  std::uint32_t version = 0;
  std::uint32_t schema = 0;
  bool configured = false;
  std::string warning;
  std::uint64_t checked_at = 0;
  friend bool operator==(const CatalogTrustStatus&, const CatalogTrustStatus&) = default;
  static constexpr auto json_fields() {
    using S = CatalogTrustStatus;
    return codec::record<S>("CatalogTrustStatus", codec::field("source", &S::source),
                            codec::field("version", &S::version), codec::field("schema", &S::schema),
                            codec::field("configured", &S::configured), codec::field("warning", &S::warning),
                            codec::field("checked_at", &S::checked_at));
  }
};

struct ActiveCatalog {
  ProductCatalog catalog;
  std::string trust_source;   // "lkg" or "bundled"
  std::string trust_warning;  // a copy taken at load time
};

// MVD_CATALOG_DIR trimmed when not blank, else the data item "catalog";
// nothing without a data folder.
std::optional<std::filesystem::path> catalog_dir();
// The folder's catalog-meta.json, or the defaults on any failure.
CatalogMeta read_catalog_meta(const std::filesystem::path& folder);
// The trimmed endpoint URL when the configuration reads, names one and it
// passes validate_catalog_url; else nothing.
std::optional<std::string> configured_catalog_endpoint();
ActiveCatalog load_active_catalog();
// The built-in catalog; a build whose text does not read stops here.
ProductCatalog builtin_catalog();

std::string catalog_trust_warning();
void set_catalog_trust_warning(std::string warning);

// Replaces the file in one crash-safe step (the target is never absent);
// stale "part" and "bak" files of older runs go once it succeeded. Fails
// with "catalog", the previous file untouched.
Result<void> replace_catalog_file(const std::filesystem::path& target, std::string_view content);

// One writer of the catalog files at a time: held from the verification of
// a fetched envelope through the refresh's metadata write.
using CatalogWriteLock = std::unique_lock<std::mutex>;
CatalogWriteLock lock_catalog_writes();

// The outcome of a download: the body's bytes, or a failure word
// ("timeout", "network", "size").
using CatalogDownload = Result<std::string>;

// Judges a download and, when its catalog is signed, valid and not older
// than what is in force, makes it the last accepted one. The error is a
// failure word, the verification's word, "catalog" or the French text of
// an older catalog.
Result<ProductCatalog> accept_fetched_catalog(const std::filesystem::path& folder, const CatalogDownload& outcome);
// The same under a write lock the caller already holds.
Result<ProductCatalog> accept_fetched_catalog(const std::filesystem::path& folder, const CatalogDownload& outcome,
                                              const CatalogWriteLock& held);

CatalogTrustStatus catalog_status();

// The current time in whole seconds since 1970, none when the clock is earlier.
std::optional<std::uint64_t> catalog_clock_now();

}  // namespace mvd
