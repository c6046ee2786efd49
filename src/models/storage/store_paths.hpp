// Which folders make up the model store, and the guard that decides whether
// a path handed over by the page names a plain file inside one of them,
// reached through no link. Nothing here keeps state or writes a file: each
// call reads the configuration, the former locations and the file system
// afresh.
//
// Paths compare lexically by components: repeated "/", a trailing "/" and
// "." components make no difference, letter case does ("Models" and
// "models" are two folders). The guard looks at ".." as given and refuses
// it; it never resolves it.
//
// Callers act on what the guard checked, not on the text they were given:
// open_store_file hands back a descriptor of the file's folder, walked down
// from the root without following any link, so a link swapped in after the
// check cannot redirect a removal or a read outside the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/result.hpp"

namespace mvd::json {
class Value;
}

namespace mvd::models {

inline constexpr std::string_view kOutsideStore = "hors emplacement MVD";
inline constexpr std::string_view kInvalidStorePath = "chemin invalide";
inline constexpr std::string_view kRootUnusable = "Dossier inaccessible, lien ou jonction.";
inline constexpr std::string_view kLinkRefused = "lien ou jonction : suppression refusée";
inline constexpr std::string_view kNotStoreFile = "hors emplacement MVD ou fichier invalide";

// The lexical components of a path text ("" and "." dropped) and whether it
// begins at "/".
struct PathParts {
  bool absolute = false;
  std::vector<std::string> names;
  bool operator==(const PathParts&) const = default;
};
PathParts path_parts(std::string_view text);
bool same_path(std::string_view a, std::string_view b);
// The components of `path` after `root` when root's components are a
// leading run of path's; nothing otherwise.
std::optional<std::vector<std::string>> path_rest(std::string_view root, std::string_view path);
// root, "/" (unless root already ends with one) and the rest.
std::string join_store_path(std::string_view root, std::string_view relative);

// The store's roots in order, without duplicates: MVD_MODEL_STORE alone when
// set; else the configured model roots, then the former roots of
// "storage-migration-paths.json" whose "index.json" lies inside a configured
// root; duplicates removed by dedupe_paths.
std::vector<std::filesystem::path> model_store_roots();
// The first spelling of each folder, two spellings being one folder when
// their canonical forms (their own text when that fails) compare equal.
std::vector<std::filesystem::path> dedupe_paths(const std::vector<std::filesystem::path>& paths);
// home/.ollama/models and home/.lmstudio/models that are folders (links
// followed); home is USERPROFILE, else HOME. Only read, never written.
std::vector<std::filesystem::path> external_model_dirs();

// The canonical path of a regular file inside `root`, reached through no
// link, or the refusal text of the first check that fails.
Result<std::filesystem::path> check_store_path(const std::filesystem::path& root, const std::filesystem::path& path);
// The checked path of the first root that accepts; nothing when none does.
std::optional<std::filesystem::path> check_store_path_in_roots(const std::vector<std::filesystem::path>& roots,
                                                               const std::filesystem::path& path);

// A guarded file held by its folder: `folder` was opened from the root
// without following a link, `name` is the file's name in it, `checked` the
// path check_store_path gave.
struct StoreFile {
  platform::FileHandle folder;
  std::string name;
  std::filesystem::path checked;
};
// check_store_path, then the folder opened beneath the root through no link
// (platform::open_folder_beneath) and the name confirmed a regular file in it, not a link.
Result<StoreFile> open_store_file(const std::filesystem::path& root, const std::filesystem::path& path);
// The root folder itself opened without following a link (-1 and errno
// when it is one, or missing).
platform::FileHandle open_store_root(const std::filesystem::path& root);

// The display text of a path: invalid UTF-8 replaced with U+FFFD.
std::string plain_path_text(const std::filesystem::path& path);
// Byte equality: file names differ by letter case here.
bool same_path_text(std::string_view a, std::string_view b);

// Every string of the state files that name model files whose text ends in
// ".gguf" (any ASCII case), in reading order: the runtime selection, the
// calibration records, the capability cache, the benchmark, placement and
// preset files, the projector bindings. Unreadable or invalid documents are
// skipped; duplicates stay.
std::vector<std::string> referenced_model_files();
// Appends the strings of `value` ending in ".gguf" (values only, never
// member names) in document order.
void collect_gguf_strings(const json::Value& value, std::vector<std::string>& out);

// Test seams of the store's file operations: `after_check` runs between the
// guard's check and its descriptor walk, `before_remove` between the walk
// and a removal, `unlink_at` replaces unlinkat(2). Empty members act as the
// system does.
struct StoreFileSeams {
  std::function<void()> after_check;
  std::function<void()> before_remove;
  std::function<int(int folder, const char* name, int flags)> unlink_at;
};
void set_store_file_seams(StoreFileSeams seams);
const StoreFileSeams& store_file_seams();
// unlinkat through the seam; before_remove runs first.
int store_unlink_at(int folder, const char* name, int flags);

// What the store's commands ask of their neighbours above this library,
// installed at start-up: whether no hub download runs, and whether a live
// local server serves a file, the model files of every live local server,
// the managed runtime's candidate folders, and the hold that keeps the
// writes of the presets and the runtime selection (and any preset or role
// change) out while a move rewrites them: held as long as the value lives,
// refused with the change's text while a change runs. Until installed, no
// download, no server, no runtime folder and no change are known.
struct StoreNeighbours {
  std::function<bool()> download_idle;
  std::function<bool(std::string_view model_file)> instance_holds_model_file;
  std::function<std::vector<std::string>()> running_instance_models;
  std::function<std::vector<std::filesystem::path>()> managed_runtime_search_dirs;
  std::function<Result<std::shared_ptr<void>>()> hold_config_writes;
};
void install_store_neighbours(StoreNeighbours neighbours);
bool store_download_idle();
bool store_instance_holds(std::string_view model_file);
std::vector<std::string> store_running_instance_models();
std::vector<std::filesystem::path> store_managed_runtime_dirs();
Result<std::shared_ptr<void>> store_hold_config_writes();

}  // namespace mvd::models
