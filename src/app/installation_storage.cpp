#include "app/installation_storage.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "app/data_dir_layout.hpp"
#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_output.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "stockage.mvd.json";
constexpr std::string_view kReadyMarker = "stockage.mvd.ready.json";
constexpr std::string_view kTransferState = "stockage.mvd.transfert.json";
constexpr std::string_view kReadyBytes = R"({"schema":1})";

constexpr std::string_view kNoInstallationFolder = "Dossier d’installation introuvable.";
constexpr std::string_view kUnknownSchema = "Organisation du stockage non reconnue. Données conservées.";
constexpr std::string_view kInstallationIsLink = "Le dossier d’installation est un lien. Transfert arrêté.";

// The seven top-level folders, in the order they are made.
constexpr std::array<std::string_view, 7> kLayoutFolders = {
    "Modèles", "Composants Vision", "Runtime Local MVD", "Cache et téléchargements temporaires",
    "Configurations et sauvegardes", "Conversations", "Journaux"};

// Entries of a former data folder that is the installation folder itself
// which are the installation's own, never data to bring in.
constexpr std::array<std::string_view, 14> kOwnEntries = {
    "models", "Modèles", "Journaux", "resources", "Conversations", "uninstall.exe", "Composants Vision",
    "Runtime Local MVD", "stockage.mvd.json", "mirvalde.exe", "storage-locations.json", "stockage.mvd.ready.json",
    "Configurations et sauvegardes", "Cache et téléchargements temporaires"};

std::string system_text(int err) { return std::strerror(err); }

std::string display(const fs::path& p) { return platform::decode_utf8_lossy(p.native()); }

bool schema_is_one(const json::Value& value) {
  if (!value.is_object()) return false;
  const json::Value* schema = value.get("schema");
  return schema && schema->is_number() && schema->as_number().form() == json::Number::Form::PosInt &&
         schema->as_number().u64() == 1;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// The first entry of a former folder that would have to be brought into
// the installation folder, if any.
Result<std::optional<fs::path>> data_to_bring_in(const fs::path& folder, bool is_installation) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Error(ec.message());
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (is_installation) {
      bool own = name == kTransferState;  // written by an earlier run here
      for (std::string_view n : kOwnEntries) own = own || name == n;
      if (own) continue;
    }
    return std::optional<fs::path>(entry.path());
  }
  return std::optional<fs::path>();
}

Result<void> write_state(const fs::path& installation, std::string_view phase, std::size_t done, std::size_t total) {
  json::Object state;
  state.set("schema", json::Value(1));
  state.set("phase", json::Value(phase));
  state.set("completed", json::Value(static_cast<std::uint64_t>(done)));
  state.set("total", json::Value(static_cast<std::uint64_t>(total)));
  return json_write_atomic(installation / kTransferState, json::to_compact(json::Value(std::move(state))));
}

std::string category_text(const fs::path& installation, std::string_view folder) {
  return display(installation / folder);
}

Result<void> write_storage_config(const fs::path& installation) {
  json::Object config;
  config.set("schema", json::Value(1));
  const std::string models = category_text(installation, "Modèles");
  config.set("model_preferred", json::Value(models));
  json::Array roots;
  roots.push_back(json::Value(models));
  config.set("model_roots", json::Value(std::move(roots)));
  config.set("vision_follows_models", json::Value(false));
  config.set("vision_root", json::Value(category_text(installation, "Composants Vision")));
  config.set("runtime_root", json::Value(category_text(installation, "Runtime Local MVD")));
  config.set("cache_root", json::Value(category_text(installation, "Cache et téléchargements temporaires")));
  config.set("log_root", json::Value(category_text(installation, "Journaux")));
  return json_write_atomic(installation_data_path(installation, "storage-locations.json"),
                           json::to_pretty(json::Value(std::move(config))));
}

}  // namespace

Result<void> organise_installation_storage(const fs::path& installation, const std::optional<fs::path>& former_data,
                                           const std::optional<fs::path>& former_web) {
  if (is_installation_data_dir(installation)) return {};

  auto marker = platform::read_regular_file(installation / kMarker);
  if (!marker) return Error(marker.message());
  auto parsed = json::parse(marker->bytes);
  if (!parsed) return Error(parsed.message());
  if (!schema_is_one(*parsed)) return Error(std::string(kUnknownSchema));

  struct stat st {};
  if (::lstat(installation.c_str(), &st) != 0) return Error(system_text(errno));
  if (S_ISLNK(st.st_mode)) return Error(std::string(kInstallationIsLink));

  // Former data would have to be copied over with verification and its
  // paths rewritten; that transfer is not available, so the start stops
  // here and nothing of the former folders is touched.
  for (const std::optional<fs::path>& former : {former_data, former_web}) {
    if (!former || !is_folder(*former)) continue;
    const bool is_installation = same_folder(*former, installation);
    auto found = data_to_bring_in(*former, is_installation);
    if (!found) return Error(found.message());
    if (*found)
      return Error("Les données de " + display(*former) +
                   " ne peuvent pas être transférées automatiquement dans le dossier d’installation. "
                   "Les données originales sont conservées.");
  }

  TRY(write_state(installation, "copie", 0, 0));
  for (std::string_view folder : kLayoutFolders) {
    std::error_code ec;
    fs::create_directories(installation / folder, ec);
    if (ec) return Error(ec.message());
  }
  TRY(write_storage_config(installation));
  TRY(write_state(installation, "terminé", 0, 0));
  TRY(json_write_atomic(installation_data_path(installation, "storage-migration-paths.json"), "[]"));
  return json_write_atomic(installation / kReadyMarker, kReadyBytes);
}

Result<void> resolve_installation_data_dir() {
  const auto exe = platform::executable_path();
  if (!exe) return Error(system_text(errno != 0 ? errno : ENOENT));
  const fs::path installation = exe->parent_path();
  if (installation.empty()) return Error(std::string(kNoInstallationFolder));
  std::error_code ec;
  if (!fs::is_regular_file(installation / kMarker, ec)) return {};
  std::optional<fs::path> former_data, former_web;
  if (const auto base = platform::local_app_data_dir()) {
    former_data = *base / "Mirvalde";
    former_web = *base / "local.mirvalde.app";
  }
  return organise_installation_storage(installation, former_data, former_web);
}

}  // namespace mvd
