// The model library's one record: every catalog model ranked for this
// machine, the model files on disk the catalog does not describe, the three
// ready-made profiles and the header of the catalog in force. Built afresh
// on every call from inputs read at that moment; nothing is cached and
// nothing is written, so several builds may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/catalog/catalog_store.hpp"
#include "models/catalog/catalog_view_inputs.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/view_records.hpp"

namespace mvd {

struct ModelCatalogView {
  std::uint32_t schema = 0;
  std::uint32_t catalog_version = 0;
  std::string source;
  std::string trust_source;
  std::string trust_warning;
  bool remote_refresh = false;
  std::vector<std::string> families;
  std::uint64_t free_disk_bytes = 0;
  std::string storage_root;
  std::vector<CatalogViewModel> models;
  std::vector<CatalogViewProfile> profiles;

  static constexpr auto json_fields() {
    using V = ModelCatalogView;
    return codec::record<V>(
        "ModelCatalogView", codec::field("schema", &V::schema), codec::field("catalog_version", &V::catalog_version),
        codec::field("source", &V::source), codec::field("trust_source", &V::trust_source),
        codec::field("trust_warning", &V::trust_warning), codec::field("remote_refresh", &V::remote_refresh),
        codec::field("families", &V::families), codec::field("free_disk_bytes", &V::free_disk_bytes),
        codec::field("storage_root", &V::storage_root), codec::field("models", &V::models),
        codec::field("profiles", &V::profiles));
  }
};

// Where a build reads from; each defaults to the real service.
struct ModelCatalogViewSources {
  CatalogViewSources inputs;
  std::function<ActiveCatalog()> active_catalog = load_active_catalog;
  std::function<bool()> remote_refresh = [] { return configured_catalog_endpoint().has_value(); };
};

// Removes every text equal, byte for byte, to the one just before it.
void dedup_strings(std::vector<std::string>& texts);

ModelCatalogView build_model_catalog_view(const ModelCatalogViewSources& sources = {});

// The display name of a model file the store keeps, when it is a variant of
// a model of the catalog in force (matched by the store entry's repository
// and file as the view matches them); none otherwise.
std::optional<std::string> catalog_display_name(const std::string& model_file,
                                                const ModelCatalogViewSources& sources = {});
Result<std::string> write_model_catalog_view_json(const ModelCatalogView& view);

}  // namespace mvd
