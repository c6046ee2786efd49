// The catalog payload: the models the program can recommend, download and
// rank, their files and companions, and role proposals. Read only; nothing
// in the program writes these records. Unknown keys are skipped at every
// level; a recognised key given twice is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct CatalogVariant {
  std::string file;
  std::string quant;
  std::uint64_t bytes = 0;
  std::uint32_t preference = 0;
  friend bool operator==(const CatalogVariant&, const CatalogVariant&) = default;
  static constexpr auto json_fields() {
    using S = CatalogVariant;
    return codec::record<S>("CatalogVariant", codec::field("file", &S::file), codec::field("quant", &S::quant),
                            codec::field("bytes", &S::bytes), codec::field("preference", &S::preference));
  }
};

struct CatalogCompanion {
  std::string file;
  std::uint64_t bytes = 0;
  friend bool operator==(const CatalogCompanion&, const CatalogCompanion&) = default;
  static constexpr auto json_fields() {
    using S = CatalogCompanion;
    return codec::record<S>("CatalogCompanion", codec::field("file", &S::file), codec::field("bytes", &S::bytes));
  }
};

struct CatalogModel {
  std::string catalog_id;
  std::string family;
  std::string display_name;
  std::string description_key;
  std::string source_provider;
  std::string repository;
  float parameter_billion = 0;
  std::uint32_t declared_context = 0;
  std::string license;
  std::string license_id;
  std::string license_name;
  std::string license_url;
  std::string attribution;
  std::string architecture;
  float active_billion = 0;
  std::vector<std::string> usages;
  std::vector<std::string> candidate_roles;
  std::optional<CatalogCompanion> companion;  // null and absent: none
  std::vector<CatalogVariant> files;
  friend bool operator==(const CatalogModel&, const CatalogModel&) = default;
  static constexpr auto json_fields() {
    using S = CatalogModel;
    return codec::record<S>(
        "CatalogModel", codec::field("catalog_id", &S::catalog_id), codec::field("family", &S::family),
        codec::field("display_name", &S::display_name), codec::field("description_key", &S::description_key),
        codec::defaulted("source_provider", &S::source_provider), codec::field("repository", &S::repository),
        codec::field("parameter_billion", &S::parameter_billion),
        codec::field("declared_context", &S::declared_context), codec::defaulted("license", &S::license),
        codec::defaulted("license_id", &S::license_id), codec::defaulted("license_name", &S::license_name),
        codec::defaulted("license_url", &S::license_url), codec::defaulted("attribution", &S::attribution),
        codec::defaulted("architecture", &S::architecture), codec::defaulted("active_billion", &S::active_billion),
        codec::defaulted("usages", &S::usages), codec::field("candidate_roles", &S::candidate_roles),
        codec::field("companion", &S::companion), codec::field("files", &S::files));
  }
};

// One proposal of catalog models for the four roles; empty means none.
struct CatalogProfileHint {
  std::string id;
  std::string front;
  std::string agent;
  std::string vision;
  std::string fast;
  friend bool operator==(const CatalogProfileHint&, const CatalogProfileHint&) = default;
  static constexpr auto json_fields() {
    using S = CatalogProfileHint;
    return codec::record<S>("CatalogProfileHint", codec::field("id", &S::id), codec::defaulted("front", &S::front),
                            codec::defaulted("agent", &S::agent), codec::defaulted("vision", &S::vision),
                            codec::defaulted("fast", &S::fast));
  }
};

struct ProductCatalog {
  std::uint32_t schema = 0;
  std::uint32_t catalog_version = 0;
  std::string source;
  std::vector<CatalogModel> models;
  std::vector<CatalogProfileHint> profiles;
  friend bool operator==(const ProductCatalog&, const ProductCatalog&) = default;
  static constexpr auto json_fields() {
    using S = ProductCatalog;
    return codec::record<S>("ProductCatalog", codec::field("schema", &S::schema),
                            codec::field("catalog_version", &S::catalog_version), codec::field("source", &S::source),
                            codec::field("models", &S::models), codec::defaulted("profiles", &S::profiles));
  }
};

// The payload's bytes as one ProductCatalog: exactly one JSON value, only
// JSON white space after it. The message is the reader's, for logs only.
Result<ProductCatalog> read_product_catalog(std::string_view payload);

}  // namespace mvd
