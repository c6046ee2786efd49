#include "models/storage/storage_config.hpp"

#include "app/data_dir.hpp"
#include "app/data_dir_layout.hpp"
#include "platform/atomic_file.hpp"
#include "records/unicode_space.hpp"

namespace mvd::models {
namespace {

// The defaults' runtime root: the installation layout's folder, else none.
std::string default_runtime_root() {
  const auto dir = app_data_dir();
  if (!dir || !is_installation_data_dir(*dir)) return {};
  const auto item = app_data_path("runtime");
  return item ? item->string() : (*dir / "runtime").string();
}

}  // namespace

std::optional<std::filesystem::path> storage_config_path() { return override_path(env::storage_config); }

std::optional<StorageConfig> parse_storage_config(std::string_view bytes) {
  auto read = codec::from_text<StorageConfig>(bytes);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

std::optional<std::string> configured_runtime_root() {
  std::string root;
  std::optional<StorageConfig> config;
  if (const auto path = storage_config_path())
    if (auto file = platform::read_regular_file(*path)) config = parse_storage_config(file->bytes);
  // No model root at all replaces the whole record by the defaults.
  if (config && config->model_roots.empty() && is_blank(config->model_preferred)) config.reset();
  root = config ? config->runtime_root : default_runtime_root();
  if (is_blank(root)) return std::nullopt;
  return root;
}

}  // namespace mvd::models
