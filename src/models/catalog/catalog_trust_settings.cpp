/*
 * Hands out copies of the trust settings, taken from a process-wide replacement when one is set
 * and otherwise built afresh from the build's constants. The file loader overlays a JSON object on
 * the build's values and installs the result only after every member has passed, so a faulty file
 * leaves the settings in force unchanged.
 */
#include "models/catalog/catalog_trust_settings.hpp"

#include <cstdint>
#include <mutex>

#include "config/build_settings.hpp"
#include "platform/atomic_file.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"

namespace mvd {
namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
std::optional<CatalogTrustSettings>& replaced_settings() {
  static std::optional<CatalogTrustSettings> s;
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

CatalogTrustSettings build_settings_values() {
  CatalogTrustSettings s;
  auto key = catalog_key_from_hex(config::build_settings::kCatalogPublicKeyHex);
  // CMake refuses any other value, so this holds in every build.
  if (key.ok()) s.trusted_keys.push_back(TrustedCatalogKey{std::string(kTrustedCatalogKeyId), std::move(key).value()});
  s.endpoint_json = std::string(config::build_settings::kCatalogEndpointJson);
  return s;
}

}  // namespace

Result<std::vector<std::uint8_t>> catalog_key_from_hex(std::string_view hex) {
  // Fixing the length first keeps `i + 1` inside the text in the loop below. Each pair makes one
  // byte: "a3" gives 10 * 16 + 3 = 163.
  if (hex.size() != 64) return Error("catalog key");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error("catalog key");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

CatalogTrustSettings catalog_trust_settings() {
  {
    std::lock_guard lock(settings_mutex());
    // The copy is made while the lock is held, so a replacement on another thread cannot change it
    // halfway.
    if (replaced_settings()) return *replaced_settings();
  }
  return build_settings_values();
}

Result<void> load_catalog_trust_settings_file(const std::filesystem::path& file) {
  auto read = platform::read_regular_file(file);
  if (!read.ok()) return Error("catalog settings: " + read.message());
  auto parsed = json::parse(read.value().bytes);
  if (!parsed.ok() || !parsed.value().is_object()) return Error("catalog settings: not a JSON object");
  // Starts from the build's values, not from an earlier replacement, so loading a second file
  // drops whatever the first one changed.
  CatalogTrustSettings s = build_settings_values();
  for (const auto& [key, value] : parsed.value().as_object()) {
    if (key == "public_key_hex") {
      if (!value.is_string()) return Error("catalog settings: public_key_hex is not text");
      auto bytes = catalog_key_from_hex(value.as_string());
      if (!bytes.ok()) return Error("catalog settings: public_key_hex is not 64 hex digits");
      // Assigning the whole list, not appending, means the build's key is no longer accepted.
      s.trusted_keys = {TrustedCatalogKey{std::string(kTrustedCatalogKeyId), std::move(bytes).value()}};
    } else if (key == "url") {
      if (!value.is_null() && !value.is_string()) return Error("catalog settings: url is neither text nor null");
      json::Object endpoint;
      endpoint.set("url", value);
      // The value is wrapped as endpoint text so that it takes the same path as the build's. The
      // URL is not judged here: one that validate_catalog_url refuses loads without an error and
      // later counts as no endpoint.
      s.endpoint_json = json::to_compact(json::Value(std::move(endpoint)));
    } else if (key == "ca_file") {
      if (!value.is_string()) return Error("catalog settings: ca_file is not text");
      s.ca_file = value.as_string();
    } else {
      // Stopping here keeps a misspelt member from silently leaving the build's value in force.
      return Error("catalog settings: unknown member " + key);
    }
  }
  replace_catalog_trust_settings(std::move(s));
  return {};
}

void replace_catalog_trust_settings(std::optional<CatalogTrustSettings> settings) {
  std::lock_guard lock(settings_mutex());
  replaced_settings() = std::move(settings);
}

}  // namespace mvd
