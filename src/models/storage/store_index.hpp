// The model store index: each model root keeps "index.json", the list of the
// model files installed under it (origin, place below the root, size and
// digest). Every operation takes the root; which roots exist is decided
// elsewhere.
//
// The index is read leniently (anything wrong is an empty list) or strictly
// (an unreadable or invalid file is an error, so that a writer never
// replaces it). It is written in one atomic replace: a failed write leaves
// the former index whole. Every read-change-write cycle of any index.json in
// the process runs under one lock (with_store_index), so that no change is
// lost to a concurrent one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/save_failure.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::models {

// One model file of a root. `id` keys the entry in its index (exact bytes);
// `relative_path` uses "/" between its segments.
struct StoredModel {
  std::string id;
  std::string repository;
  std::string file;
  std::string relative_path;
  std::uint64_t bytes = 0;
  std::optional<std::string> sha256;
  friend bool operator==(const StoredModel&, const StoredModel&) = default;
  static constexpr auto json_fields() {
    using S = StoredModel;
    return codec::record<S>("StoredModel", codec::field("id", &S::id), codec::field("repository", &S::repository),
                            codec::field("file", &S::file), codec::field("relative_path", &S::relative_path),
                            codec::field("bytes", &S::bytes), codec::field("sha256", &S::sha256));
  }
};

// The content of one index.json, entries in the order they were added.
struct Catalog {
  std::vector<StoredModel> models;
  friend bool operator==(const Catalog&, const Catalog&) = default;
  static constexpr auto json_fields() {
    return codec::record<Catalog>("Catalog", codec::defaulted("models", &Catalog::models));
  }
};

// The listing form of an entry for the page, `path` being the root joined
// with the entry's relative path; written compact, `sha256` null when absent.
struct StoredModelView {
  std::string id;
  std::string repository;
  std::string file;
  std::uint64_t bytes = 0;
  std::string path;
  std::optional<std::string> sha256;
  friend bool operator==(const StoredModelView&, const StoredModelView&) = default;
  static constexpr auto json_fields() {
    using S = StoredModelView;
    return codec::record<S>("StoredModelView", codec::field("id", &S::id),
                            codec::field("repository", &S::repository), codec::field("file", &S::file),
                            codec::field("bytes", &S::bytes), codec::field("path", &S::path),
                            codec::field("sha256", &S::sha256));
  }
};

inline constexpr std::string_view kStoreIndexUnreadable = "Impossible de lire l’index de la bibliothèque.";
inline constexpr std::string_view kStoreIndexInvalid =
    "L’index de la bibliothèque est illisible. Il n’a pas été remplacé.";
// A root's index as a damaged file's notice names it.
inline constexpr std::string_view kStoreIndexKind = "L’index de la bibliothèque de modèles";
inline constexpr StateFileKind kStoreIndexFileKind{"l’index de la bibliothèque de modèles", kStoreIndexKind};

// The index of `root`; an empty catalog when the file is missing,
// unreadable, not UTF-8 or invalid. "\" in relative paths reads as "/".
Catalog load_store_index(const std::filesystem::path& root);
// The same read, strict: a missing file is an empty catalog, another read
// failure kStoreIndexUnreadable, bytes that are not a valid index
// kStoreIndexInvalid.
Result<Catalog> load_store_index_checked(const std::filesystem::path& root);
// The index text: two-space indentation, ": " after keys, no line end after
// the final brace, UTF-8 unescaped, an absent digest as null.
std::string store_index_to_json(const Catalog& catalog);
// Makes the root (with its parents) and replaces its index.json atomically;
// "Échec" on any failure, the former file then left as it was.
Result<void> save_store_index(const std::filesystem::path& root, const Catalog& catalog);
// Under the index lock: the strict read, every entry of the same `id`
// removed, the entry appended, the index saved. Nothing is written when the
// read fails.
Result<void> add_to_store_index(const std::filesystem::path& root, const StoredModel& entry);

// The one lock of every index change cycle in the process. It is recursive,
// so a cycle that moves entries between two roots may nest a second one.
std::recursive_mutex& store_index_lock();
// Runs fn(root) under store_index_lock and gives its result.
template <class F>
decltype(auto) with_store_index(const std::filesystem::path& root, F&& fn) {
  std::lock_guard lock(store_index_lock());
  return std::forward<F>(fn)(root);
}

// An entry's relative path ("\" read as "/") when it may be joined with its
// root: not empty, not absolute, and every segment a plain name (not empty,
// ".", ".." nor holding a NUL). Joined otherwise, an absolute text would
// replace the root and ".." would leave it.
std::optional<std::filesystem::path> entry_relative_path(std::string_view text);

}  // namespace mvd::models
