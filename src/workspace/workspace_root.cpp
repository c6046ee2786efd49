/*
 * Turns workspace text into a canonical directory path or an error.
 */
#include "workspace/workspace_root.hpp"

#include <string>
#include <system_error>

#include "records/unicode_space.hpp"

namespace mvd {

namespace fs = std::filesystem;

Result<fs::path> require_workspace_dir(std::string_view workspace) {
  const std::string_view trimmed = trim_unicode_space(workspace);
  if (trimmed.empty()) return Error("workspace is required");
  std::error_code ec;
  // Requires an existing path and resolves symbolic links, so the test below judges the real
  // target.
  fs::path canonical = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return Error("Workspace inaccessible: " + ec.message());
  // A failed status query also answers false here.
  if (!fs::is_directory(canonical, ec)) return Error("workspace is not a directory");
  return canonical;
}

}  // namespace mvd
