#include "app/data_dir_layout.hpp"

#include <array>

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

bool marker_has_schema_1(const std::filesystem::path& file) {
  auto read = platform::read_regular_file(file);
  if (!read) return false;
  auto value = json::parse(read->bytes);
  if (!value || !value->is_object()) return false;
  const json::Value* schema = value->get("schema");
  if (!schema || !schema->is_number()) return false;
  const json::Number& n = schema->as_number();
  return n.form() == json::Number::Form::PosInt && n.u64() == 1;
}

}  // namespace

bool is_installation_data_dir(const std::filesystem::path& dir) {
  return marker_has_schema_1(dir / kMarker) && marker_has_schema_1(dir / kReadyMarker);
}

std::filesystem::path installation_data_path(const std::filesystem::path& dir, std::string_view item) {
  for (const auto& p : kPlacements) {
    if (p.item == item) return p.sub.empty() ? dir / p.folder : dir / p.folder / p.sub;
  }
  if (item.ends_with(".log")) return dir / kLogs / item;
  if (item.starts_with("conversations.")) return dir / kConversations / item;
  return dir / kConfigurations / item;
}

}  // namespace mvd
