#include "app/data_dir.hpp"

#include <cstdint>

#include "app/data_dir_layout.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"

namespace mvd {
namespace {

thread_local std::optional<std::filesystem::path> t_override;

constexpr std::string_view kAppFolder = "Mirvalde";

// Unicode's White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  return 2;
}

// The code point of the well-formed sequence at `s[i]`, of length `len`.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

// Start of the last sequence that ends at `end` (exclusive).
std::size_t last_sequence_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
    if (begin + len > s.size() || !is_white_space(decode(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = last_sequence_start(s, end);
    if (start < begin || !is_white_space(decode(s, start, end - start))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

const std::optional<std::filesystem::path>& data_dir_override() { return t_override; }
void set_data_dir_override(std::optional<std::filesystem::path> dir) { t_override = std::move(dir); }

ScopedDataDirOverride::ScopedDataDirOverride(std::filesystem::path dir) : previous_(t_override) {
  t_override = std::move(dir);
}
ScopedDataDirOverride::~ScopedDataDirOverride() { t_override = std::move(previous_); }

std::optional<std::string> env_override_value(std::string_view variable, EnvForm form) {
  const std::string name(variable);
  auto value = platform::env_text(name.c_str());
  if (!value) return std::nullopt;
  if (form == EnvForm::AnyValue) return value;
  const std::string_view trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  if (form == EnvForm::Trimmed) return std::string(trimmed);
  return value;
}

std::optional<std::filesystem::path> app_data_dir() {
  if (t_override) return *t_override;
  if (auto v = env_override_value(env::data_dir.variable, env::data_dir.form)) return std::filesystem::path(*v);
  if (auto exe_dir = platform::executable_dir(); exe_dir && is_installation_data_dir(*exe_dir)) return exe_dir;
  if (auto home = platform::local_app_data_dir()) return *home / kAppFolder;
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_path(std::string_view item) {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  if (is_installation_data_dir(*dir)) return installation_data_path(*dir, item);
  return *dir / item;
}

std::optional<std::filesystem::path> override_path(const EnvOverride& where) {
  if (auto v = env_override_value(where.variable, where.form)) {
    std::filesystem::path p(*v);
    if (where.names_folder_of_item) p /= where.default_item;
    return p;
  }
  if (where.default_item.empty()) return std::nullopt;
  return app_data_path(where.default_item);
}

}  // namespace mvd
