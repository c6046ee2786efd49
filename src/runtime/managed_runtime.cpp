#include "runtime/managed_runtime.hpp"

#include <fstream>
#include <sstream>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "platform/known_folders.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

constexpr const char* kManifest = "runtime-manifest.json";

bool holds_manifest(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / kManifest, ec);
}

bool valid_backend_key(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  if (key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

std::vector<std::filesystem::path> managed_runtime_search_dirs() {
  if (auto dir = env_override_value("MVD_MANAGED_RUNTIME_DIR", EnvForm::Trimmed)) return {std::filesystem::path(*dir)};
  std::vector<std::filesystem::path> dirs;
  if (auto exe = platform::executable_dir()) {
    dirs.push_back(*exe / "Runtime Local MVD");
    dirs.push_back(*exe / "resources" / "mvd-local-gguf");
    dirs.push_back(*exe / "mvd-local-gguf");
  }
  return dirs;
}

bool managed_runtime_present(const std::vector<std::filesystem::path>& dirs) {
  for (const auto& d : dirs)
    if (holds_manifest(d)) return true;
  return false;
}

std::string managed_runtime_status(const std::vector<std::filesystem::path>& dirs) {
  return managed_runtime_present(dirs) ? "available" : "missing";
}

Result<std::filesystem::path> managed_runtime_executable_for_backend(const std::vector<std::filesystem::path>& dirs,
                                                                     std::string_view backend) {
  const auto missing = [] { return fail(i18n_translate("fit.backend_missing")); };
  if (!valid_backend_key(backend)) return missing();
  for (const auto& dir : dirs) {
    if (!holds_manifest(dir)) continue;
    std::ifstream in(dir / kManifest, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    auto doc = json::parse(buf.str());
    if (!doc.ok() || !doc->is_object()) continue;
    std::string relative;
    if (const auto* variants = doc->get("variant_executables"); variants && variants->is_object())
      if (const auto* path = variants->get_string(backend)) relative = *path;
    if (relative.empty())
      if (const auto* main_backend = doc->get_string("backend"); main_backend && *main_backend == backend)
        if (const auto* exe = doc->get_string("executable")) relative = *exe;
    if (relative.empty()) continue;
    std::error_code ec;
    const auto exe = std::filesystem::canonical(dir / relative, ec);
    if (!ec && std::filesystem::is_regular_file(exe, ec)) return exe;
  }
  return missing();
}

}  // namespace mvd
