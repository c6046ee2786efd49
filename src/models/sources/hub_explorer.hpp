// The library's search of the Hugging Face hub: GGUF repositories for a
// text, the GGUF files of one repository, and a fixed pair of suggestions.
// One GET each, bounded in time and size, redirects held to the hub's hosts;
// nothing is kept, cached or logged. Ids and paths are the hub's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd::models {

inline constexpr std::chrono::milliseconds kHubRequestTimeout{20000};
// Twelve rows or one listing are far smaller.
inline constexpr std::uint64_t kHubAnswerCap = 8ull << 20;

struct HubRepository {
  std::string repository;
  std::string kind;    // "vision" or "text"
  std::string status;  // "Non testé"
  friend bool operator==(const HubRepository&, const HubRepository&) = default;
  static constexpr auto json_fields() {
    using S = HubRepository;
    return codec::record<S>("HubRepository", codec::field("repository", &S::repository),
                            codec::field("kind", &S::kind), codec::field("status", &S::status));
  }
};

struct HubFile {
  std::string file;
  std::uint64_t bytes = 0;
  friend bool operator==(const HubFile&, const HubFile&) = default;
  static constexpr auto json_fields() {
    using S = HubFile;
    return codec::record<S>("HubFile", codec::field("file", &S::file), codec::field("bytes", &S::bytes));
  }
};

struct HubPair {
  std::string repository;
  std::string file;
};

// The trimmed search text, or "Recherche invalide.".
Result<std::string> check_hub_query(std::string_view text);
// Letters, digits and - . / _ as they are; every other byte as %XX.
std::string encode_hub_query(std::string_view text);
// The trimmed repository (two safe segments, owner/name) and file (ending in
// ".gguf"), or "Dépôt invalide.".
Result<HubPair> check_hub_pair(std::string_view repository, std::string_view file);
std::optional<HubRepository> hub_repository_from_json(const json::Value& element);
std::vector<HubRepository> collect_hub_repositories(const json::Array& answer);
// The listing's GGUF files, smallest first, equal sizes in the hub's order.
std::vector<HubFile> collect_hub_files(const json::Array& answer);

Result<std::vector<HubRepository>> hf_explore(std::string_view base_url, std::string_view query,
                                              std::chrono::milliseconds total_timeout = kHubRequestTimeout);
Result<std::vector<HubFile>> hf_repo_files(std::string_view base_url, std::string_view repository,
                                           std::chrono::milliseconds total_timeout = kHubRequestTimeout);
std::vector<HubRepository> hf_recommended();

}  // namespace mvd::models
