// The catalog refresh: one download of the signed envelope from the
// configured endpoint, handed to the store, the attempt recorded, and the
// trust status answered. Never an error: the status's warning tells what
// went wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/catalog/catalog_store.hpp"

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

inline constexpr std::uint64_t kCatalogRefreshInterval = 86400;  // seconds
inline constexpr std::size_t kCatalogBodyCap = 2097152;

// One GET of the envelope: its bytes, or "network", "timeout" or "size".
CatalogDownload download_catalog(const std::string& url, const std::string& ca_file);

// Whether a refresh is due after the check time `last`, at `now` (none: a
// clock before 1970).
bool catalog_refresh_due(std::uint64_t last, std::optional<std::uint64_t> now);

CatalogTrustStatus refresh_catalog();
CatalogTrustStatus catalog_refresh_if_due();

// catalog_status, catalog_refresh, catalog_refresh_if_due and model_catalog_view.
void bind_catalog_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
