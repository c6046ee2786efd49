/*
 * Creates a uniquely named root with a fixed set of folders below it and removes the tree on
 * destruction. One table drives both the creation and the variable list that apply() exports, so a
 * new row reaches both.
 */
#include "support/scratch_env.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace mvd::test {
namespace fs = std::filesystem;

namespace {

// The folders under the root, by the variable that names each.
constexpr std::pair<const char*, const char*> kFolders[] = {
    {"MVD_DATA_DIR", "data"},
    {"LOCALAPPDATA", "localappdata"},
    {"HOME", "home"},
    {"XDG_DATA_HOME", "home/.local/share"},
    {"XDG_CONFIG_HOME", "home/.config"},
    {"XDG_CACHE_HOME", "home/.cache"},
    {"XDG_STATE_HOME", "home/.local/state"},
    {"XDG_RUNTIME_DIR", "runtime"},
};

}  // namespace

ScratchEnv::ScratchEnv() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in place, so this string then
  // holds the real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mvd-scratch-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for the scratch folders");
  root_ = tmpl;
  for (const auto& [variable, folder] : kFolders) {
    fs::create_directories(root_ / folder);
    // Sets exactly 0700, whatever the umask left.
    fs::permissions(root_ / folder, fs::perms::owner_all, fs::perm_options::replace);
  }
}

ScratchEnv::~ScratchEnv() {
  // Errors are dropped, since a destructor must not throw.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<std::pair<std::string, std::string>> ScratchEnv::variables() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [variable, folder] : kFolders) out.emplace_back(variable, (root_ / folder).string());
  return out;
}

void ScratchEnv::apply() const {
  for (const auto& [name, value] : variables()) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace mvd::test
