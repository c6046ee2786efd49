// A small valid catalog (two models, one with a companion, one profile
// hint) and single edits of it, for the catalog tests.
#pragma once

#include <functional>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"

namespace mvd::test {

inline constexpr const char* kBaseCatalog = R"({
  "schema": 1,
  "catalog_version": 3,
  "source": "bundled",
  "models": [
    {
      "catalog_id": "qwen05",
      "family": "Qwen",
      "display_name": "Qwen 0.5B",
      "description_key": "catalog.desc.qwen05",
      "source_provider": "huggingface",
      "repository": "Qwen/Qwen2.5-0.5B-Instruct-GGUF",
      "parameter_billion": 0.5,
      "declared_context": 32768,
      "license": "apache-2.0",
      "license_url": "https://huggingface.co/Qwen/LICENSE",
      "architecture": "qwen2",
      "usages": ["discussion", "fast"],
      "candidate_roles": ["front", "fast"],
      "files": [
        {"file": "qwen2.5-0.5b-instruct-q4_k_m.gguf", "quant": "Q4_K_M", "bytes": 491400032, "preference": 2},
        {"file": "qwen2.5-0.5b-instruct-q8_0.gguf", "quant": "Q8_0", "bytes": 675710816, "preference": 1}
      ]
    },
    {
      "catalog_id": "gemma4",
      "family": "Gemma",
      "display_name": "Gemma 4B",
      "description_key": "catalog.desc.gemma4",
      "source_provider": "huggingface",
      "repository": "ggml-org/gemma-3-4b-it-GGUF",
      "parameter_billion": 4,
      "declared_context": 131072,
      "candidate_roles": ["vision"],
      "companion": {"file": "mmproj-model-f16.gguf", "bytes": 851251104},
      "files": [
        {"file": "gemma-3-4b-it-Q4_K_M.gguf", "quant": "Q4_K_M", "bytes": 2489757856, "preference": 1}
      ]
    }
  ],
  "profiles": [
    {"id": "petit", "front": "qwen05", "agent": "qwen05", "vision": "gemma4", "fast": "qwen05"}
  ]
})";

inline json::Value base_catalog_value() { return *json::parse(kBaseCatalog); }

// The base catalog after one edit of its generic value, as text.
inline std::string edited_catalog(const std::function<void(json::Value&)>& edit) {
  json::Value v = base_catalog_value();
  edit(v);
  return json::to_compact(v);
}

inline json::Value& model_at(json::Value& catalog, std::size_t i) {
  return catalog.as_object().find("models")->as_array()[i];
}

}  // namespace mvd::test

namespace mvd::test {

// The base catalog's text with its first `from` replaced by `to`; an
// empty string when `from` is not there, which no catalog test accepts.
inline std::string catalog_with(std::string_view from, std::string_view to) {
  std::string text = kBaseCatalog;
  const auto at = text.find(from);
  if (at == std::string::npos) return {};
  return text.replace(at, from.size(), to);
}

}  // namespace mvd::test
