#include "product/start_leftovers.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/data_dir.hpp"
#include "app/manual_backups.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "app/start_notices.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_index.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/atomic_file.hpp"
#include "records/json/parse.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "hardware/placement_store.hpp"
#include "platform/atomic_leftovers.hpp"
#include "runtime/runtime_selection.hpp"
#include "stores/conversation_store.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

bool inside(const fs::path& path, const fs::path& root) {
  const auto p = path.lexically_normal();
  const auto r = root.lexically_normal();
  auto [end, _] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return end == r.end();
}

void add_part(std::vector<std::string>& parts, std::size_t count, std::string_view key) {
  if (count == 0) return;
  const std::string n = std::to_string(count);
  parts.push_back(i18n_translate(std::string(key) + (count == 1 ? ".one" : ".many"), {{"count", n}}));
}

// There, a regular file, and not JSON.
bool damaged(const std::optional<fs::path>& file) {
  if (!file) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(*file, ec))) return false;
  auto read = platform::read_regular_file(*file);
  return read && !json::parse(read->bytes).ok();
}

}  // namespace

void report_damaged_stores() {
  struct Store {
    std::string_view kind;
    std::optional<fs::path> file;
  };
  std::vector<Store> stores = {
      {"Le fichier des préréglages", app_data_path("agent-presets.json")},
      {"Le choix des modèles et des services", runtime_selection_path()},
      {"Le fichier des profils SSH", ssh_profiles_path()},
  };
  // The storage settings are damaged also when they cannot be read at all.
  if (auto text = models::storage_config_damaged_text()) report_start_notice(std::move(*text));
  for (const auto& root : models::model_store_roots()) stores.push_back({models::kStoreIndexKind, root / "index.json"});
  for (const auto& store : stores)
    if (damaged(store.file)) report_start_notice(damaged_store_error(store.kind, *store.file).message);
}

void remove_start_leftovers() {
  std::size_t temps = 0;
  const auto data = app_data_dir();
  if (data) temps += platform::remove_atomic_temps(*data, true).size();
  // The state files that the environment moves out of the data folder: only
  // their own folder, not what lies beneath it.
  std::vector<fs::path> outside;
  for (const auto& file : {conversations_path(), placement_file_path(), runtime_selection_path()}) {
    if (!file || file->parent_path().empty()) continue;
    const fs::path folder = file->parent_path();
    if (data && inside(folder, *data)) continue;
    if (std::find(outside.begin(), outside.end(), folder) != outside.end()) continue;
    outside.push_back(folder);
    temps += platform::remove_atomic_temps(folder, false).size();
  }
  const std::size_t safety = prune_restore_safety_folders(kKeptRestoreSafetyFolders).size();
  const std::size_t copies = prune_placement_copies(kKeptPlacementCopies).size();

  std::vector<std::string> parts;
  add_part(parts, temps, "start.leftovers.temps");
  add_part(parts, safety, "start.leftovers.safety");
  add_part(parts, copies, "start.leftovers.copies");
  if (parts.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) list += i + 1 == parts.size() ? " et " : ", ";
    list += parts[i];
  }
  report_start_notice(i18n_translate("start.leftovers", {{"list", list}}));
}

}  // namespace mvd
