// What the catalog trusts, in one place: the signing key it accepts, the
// endpoint configuration text and an extra CA file for the catalog download
// only. The build gives the values; a test tool may replace them for its
// whole process before any command is bound.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/catalog/catalog_envelope.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

// The endpoint configuration: `url` absent counts as null; unknown members
// are skipped; a repeated member makes the text invalid.
struct ProductionEndpoint {
  std::optional<std::string> url;
  static constexpr auto json_fields() {
    using S = ProductionEndpoint;
    return codec::record<S>("ProductionEndpoint", codec::field("url", &S::url));
  }
};

struct CatalogTrustSettings {
  std::vector<TrustedCatalogKey> trusted_keys;  // one key, id mvd-catalog-1
  std::string endpoint_json;                    // a ProductionEndpoint text
  std::string ca_file;                          // PEM; empty: the system's trust
};

// The settings in force: the build's, unless replaced for this process.
CatalogTrustSettings catalog_trust_settings();

// The 32 key bytes of 64 hex digits, or "catalog key".
Result<std::vector<std::uint8_t>> catalog_key_from_hex(std::string_view hex);

// Replaces the build values for this process from a JSON file
// {"public_key_hex": ..., "url": ..., "ca_file": ...}, each member optional
// (an absent one keeps the build's value; "url" null means no endpoint).
// Call before any command is bound; the text says what is wrong.
Result<void> load_catalog_trust_settings_file(const std::filesystem::path& file);
// The same from values (none: back to the build's), for tests in process.
void replace_catalog_trust_settings(std::optional<CatalogTrustSettings> settings);

}  // namespace mvd
