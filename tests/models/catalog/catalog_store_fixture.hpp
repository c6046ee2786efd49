// A scratch catalog folder (MVD_CATALOG_DIR) and trust settings that name a
// key pair made for the test, with signed envelopes of the small catalog at
// any version, for the catalog store and refresh tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "catalog_fixture.hpp"
#include "models/catalog/catalog_store.hpp"
#include "models/catalog/catalog_trust_settings.hpp"
#include "support/catalog_signer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

// The small catalog at `version` (the envelope and its payload agree).
inline std::string payload_of_version(std::uint32_t version) {
  return catalog_with("\"catalog_version\": 3", "\"catalog_version\": " + std::to_string(version));
}

class CatalogFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_CATALOG_DIR", folder().string());
    trust(std::nullopt);
    set_catalog_trust_warning("");
  }
  void TearDown() override {
    replace_catalog_trust_settings(std::nullopt);
    set_catalog_trust_warning("");
  }

  std::filesystem::path folder() const { return dir.path() / "catalog"; }
  std::filesystem::path lkg() const { return folder() / "catalog-lkg.json"; }
  std::filesystem::path meta() const { return folder() / "catalog-meta.json"; }

  // Trusts this test's key, with the endpoint `url` (none: null) and CA file.
  void trust(std::optional<std::string> url, std::string ca_file = "") {
    CatalogTrustSettings s;
    s.trusted_keys = {signer.trusted_key()};
    s.endpoint_json = url ? R"({"url":")" + *url + R"("})" : R"({"url":null})";
    s.ca_file = std::move(ca_file);
    replace_catalog_trust_settings(std::move(s));
  }

  std::string envelope(std::uint32_t version) const {
    EnvelopeParts parts;
    parts.catalog_version = version;
    parts.payload = payload_of_version(version);
    return signer.envelope(parts);
  }
  void put_lkg(std::uint32_t version) const {
    std::filesystem::create_directories(folder());
    write_file(lkg(), envelope(version));
  }
  void put_meta(const std::string& text) const {
    std::filesystem::create_directories(folder());
    write_file(meta(), text);
  }
  std::optional<std::string> read_if_there(const std::filesystem::path& p) const {
    if (!std::filesystem::exists(p)) return std::nullopt;
    return read_file(p);
  }

  TempDir dir;
  ScopedEnv env;
  CatalogSigner signer;
};

}  // namespace mvd::test
