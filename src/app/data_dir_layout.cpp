/*
 * Recognises a prepared installation folder and maps item names to places in it through fixed
 * tables. installation_data_path does not check the folder itself, so app_data_path calls
 * is_installation_data_dir first. storage_migration_paths uses that same route to find its own
 * file. Read and parse failures come back as false or an empty list, with no cause given.
 */
#include "app/data_dir_layout.hpp"

#include <array>

#include "app/data_dir.hpp"
#include "platform/atomic_file.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

constexpr std::string_view kMarker = "stockage.mvd.json";
constexpr std::string_view kReadyMarker = "stockage.mvd.ready.json";

constexpr std::string_view kLogs = "Journaux";
constexpr std::string_view kCache = "Cache et téléchargements temporaires";
constexpr std::string_view kRuntime = "Runtime Local MVD";
constexpr std::string_view kConfigurations = "Configurations et sauvegardes";
constexpr std::string_view kConversations = "Conversations";

struct Placement {
  std::string_view item;
  std::string_view folder;
  std::string_view sub;  // empty: the folder itself is the item
};

// Keep the array size equal to the number of rows. Too small a size does not compile, while too
// large a one adds blank rows whose empty item would match an empty name.
constexpr std::array<Placement, 15> kPlacements{{
    {"logs", kLogs, ""},
    {"cache", kCache, ""},
    {"catalog", kCache, "Catalogue"},
    {"vision-stage", kCache, "Images temporaires"},
    {"runtime", kRuntime, ""},
    {"voice", kRuntime, "Dictée"},
    {"sensor-provider", kRuntime, "Capteurs"},
    {"models", "Modèles", ""},
    {"vision", "Composants Vision", ""},
    {"configurations", kConfigurations, ""},
    {"profiles", kConfigurations, "Profils"},
    {"components", kConfigurations, "Composants"},
    {"conversations", kConversations, ""},
    {"checkpoints", kConversations, "Points de reprise"},
    {"task-history", kConversations, "Historique des tâches"},
}};

struct CategoryFolder {
  std::string_view category;
  std::string_view folder;
};

// "Modèles" and "Composants Vision" are also spelled out in kPlacements; change both tables
// together, or a category and its item point to different folders.
constexpr std::array<CategoryFolder, 6> kCategoryFolders{{
    {"models", "Modèles"},
    {"vision", "Composants Vision"},
    {"runtime", kRuntime},
    {"cache", kCache},
    {"conversations", kConversations},
    {"logs", kLogs},
}};

bool marker_has_schema_1(const std::filesystem::path& file) {
  auto read = platform::read_regular_file(file);
  if (!read) return false;
  auto value = json::parse(read->bytes);
  if (!value || !value->is_object()) return false;
  const json::Value* schema = value->get("schema");
  if (!schema || !schema->is_number()) return false;
  const json::Number& n = schema->as_number();
  // The form is tested before u64() is read, so only a number held as a positive integer reaches
  // the comparison.
  return n.form() == json::Number::Form::PosInt && n.u64() == 1;
}

}  // namespace

bool is_installation_data_dir(const std::filesystem::path& dir) {
  // The ready marker is read only once the first marker has passed.
  return marker_has_schema_1(dir / kMarker) && marker_has_schema_1(dir / kReadyMarker);
}

std::filesystem::path installation_data_path(const std::filesystem::path& dir, std::string_view item) {
  for (const auto& p : kPlacements) {
    // "checkpoints" gives Conversations/Points de reprise under dir, while "logs", with an empty
    // sub, gives Journaux itself.
    if (p.item == item) return p.sub.empty() ? dir / p.folder : dir / p.folder / p.sub;
  }
  // The prefix rule first: "conversations.log" is a conversation file.
  if (item.starts_with("conversations.")) return dir / kConversations / item;
  if (item.ends_with(".log")) return dir / kLogs / item;
  // Names without a row or a matching rule land here, "privacy.json" for example. Adding a row for
  // such an item later moves the path where its existing file is looked for.
  return dir / kConfigurations / item;
}

std::string_view installation_category_folder(std::string_view category) {
  for (const auto& [key, folder] : kCategoryFolders)
    if (key == category) return folder;
  return kConfigurations;
}

std::vector<std::vector<std::string>> storage_migration_paths() {
  const auto dir = app_data_dir();
  if (!dir || !is_installation_data_dir(*dir)) return {};
  // This name has no row in kPlacements, so the file is looked for in the configurations folder.
  const auto file = app_data_path("storage-migration-paths.json");
  if (!file) return {};
  auto read = platform::read_regular_file(*file);
  if (!read) return {};
  auto value = json::parse(read->bytes);
  if (!value || !value->is_array()) return {};
  std::vector<std::vector<std::string>> pairs;
  for (const json::Value& pair : value->as_array()) {
    // One malformed entry discards the whole list, including good pairs already collected. Callers
    // therefore get a complete list or none, and each inner vector holds exactly two strings.
    if (!pair.is_array() || pair.as_array().size() != 2) return {};
    const json::Value& former = pair.as_array()[0];
    const json::Value& now = pair.as_array()[1];
    if (!former.is_string() || !now.is_string()) return {};
    pairs.push_back({former.as_string(), now.as_string()});
  }
  return pairs;
}

}  // namespace mvd
