#include "models/storage/storage_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/data_dir.hpp"
#include "app/data_dir_layout.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/utf8.hpp"
#include "records/sha256.hpp"
#include "records/unicode_space.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

bool in_installation_layout() {
  const auto dir = app_data_dir();
  return dir && is_installation_data_dir(*dir);
}

fs::path system_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

bool is_regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<fs::path> storage_config_path() { return override_path(env::storage_config); }

std::optional<StorageConfig> parse_storage_config(std::string_view bytes) {
  auto read = codec::from_text<StorageConfig>(bytes);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

fs::path storage_data_dir() {
  if (auto dir = app_data_dir()) return *dir;
  return system_temp_dir() / ("mvd-data-test-" + std::to_string(::getpid()));
}

std::string data_folder_text(std::string_view name) {
  if (auto item = app_data_path(name)) return item->string();
  return (storage_data_dir() / name).string();
}

std::string default_model_folder() { return (storage_data_dir() / "models").string(); }

StorageConfig default_storage_config() {
  const bool installation = in_installation_layout();
  StorageConfig c;
  c.schema = 1;
  c.model_preferred = installation ? data_folder_text("models") : default_model_folder();
  c.model_roots = {c.model_preferred};
  c.vision_follows_models = !installation;
  if (installation) {
    c.vision_root = data_folder_text("vision");
    c.runtime_root = data_folder_text("runtime");
  }
  c.cache_root = data_folder_text("cache");
  c.log_root = data_folder_text("logs");
  return c;
}

StorageConfig load_storage_config() {
  const auto path = storage_config_path();
  if (!path) return default_storage_config();
  // A link in its place is not followed: it is said (storage_config_damaged_text).
  auto file = platform::read_regular_file_no_link(*path);
  if (!file) return default_storage_config();
  auto read = parse_storage_config(file->bytes);
  if (!read) return default_storage_config();
  StorageConfig c = std::move(*read);
  if (c.model_roots.empty()) {
    if (is_blank(c.model_preferred)) return default_storage_config();
    c.model_roots = {c.model_preferred};
  }
  if (is_blank(c.model_preferred)) c.model_preferred = c.model_roots.front();
  if (std::find(c.model_roots.begin(), c.model_roots.end(), c.model_preferred) == c.model_roots.end())
    c.model_roots.insert(c.model_roots.begin(), c.model_preferred);
  if (is_blank(c.cache_root)) c.cache_root = data_folder_text("cache");
  if (is_blank(c.log_root)) c.log_root = data_folder_text("logs");
  return c;
}

std::optional<std::string> storage_config_damaged_text() {
  const auto path = storage_config_path();
  if (!path) return std::nullopt;
  // Only nothing at all is a missing file: bad bytes, a folder, a file that
  // cannot be read or a link in its place is each said as what it is, and
  // kept.
  return state_file_notice_if(
      *path, kStorageConfigFileKind, [](std::string_view text) { return parse_storage_config(text).has_value(); },
      DamagedFileFate::KeptAndRefused);
}

fs::path model_store_root() {
  if (auto value = env_override_value(env::model_store.variable, EnvForm::Trimmed)) return *value;
  return load_storage_config().model_preferred;
}

fs::path vision_store_root() {
  const StorageConfig c = load_storage_config();
  if (!c.vision_follows_models && !is_blank(c.vision_root)) return c.vision_root;
  return model_store_root();
}

fs::path store_root_for_file(const fs::path& file) {
  const std::string name = file.filename().string();
  if (platform::is_valid_utf8(name) && platform::ascii_lower(name).starts_with("mmproj")) return vision_store_root();
  return model_store_root();
}

fs::path storage_cache_root() { return load_storage_config().cache_root; }

std::optional<std::string> configured_runtime_root() {
  std::string root = load_storage_config().runtime_root;
  if (is_blank(root)) return std::nullopt;
  return root;
}

std::string download_cache_part_name(const fs::path& relative) {
  // Percent-encoding keeps the name one-to-one: "_" stays "_", "/" is "%2F"
  // and "%" itself "%25", so two relative paths never share a partial.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : relative.generic_string()) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || (c == '.' && !name.empty());
    if (plain) {
      name += c;
    } else {
      name += '%';
      name += kHex[u >> 4];
      name += kHex[u & 15];
    }
  }
  if (name.empty()) name = "download";
  // A file name has 255 bytes at most, and the longest one made beside the
  // partial is the atomic write's temporary of its record,
  // "<name>.part.source.<pid>.<counter>.mvd-tmp": a name that leaves no room
  // for it keeps its start (never cut inside a "%XX") and takes the digest
  // of the whole relative path, which keeps it one to one.
  constexpr std::size_t kNameMax = 255;
  constexpr std::size_t kLongestSuffix = std::string_view(".part.source").size() + 40;
  constexpr std::size_t kDigestPart = 1 + 32;  // "~" and 128 bits of the digest, in hexadecimal
  if (name.size() + kLongestSuffix > kNameMax) {
    std::size_t keep = kNameMax - kLongestSuffix - kDigestPart;
    if (name[keep - 1] == '%') keep -= 1;
    else if (name[keep - 2] == '%') keep -= 2;
    name = name.substr(0, keep) + "~" + sha256_hex(relative.generic_string()).substr(0, 32);
  }
  return name + ".part";
}

void remove_part_records_at(int folder, const std::string& part_name) {
  for (const std::string_view suffix : {kPartMarkerSuffix, kPartSourceSuffix})
    (void)::unlinkat(folder, (part_name + std::string(suffix)).c_str(), 0);
}

fs::path download_part_path(const fs::path& target, const fs::path& relative,
                            const std::optional<fs::path>& cache_root) {
  fs::path legacy = target.string() + ".part";
  if (!cache_root || is_regular_file_at(legacy)) return legacy;
  return *cache_root / download_cache_part_name(relative);
}

}  // namespace mvd::models
