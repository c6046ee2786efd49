// The apply sandbox: the workspace folders in which changes may be applied.
// When MVD_APPLY_SANDBOX is set to valid UTF-8, even to nothing, its value alone gives the
// roots, split on ":" as PATH is (no quoting; empty entries dropped);
// otherwise the lines of "apply-sandbox.txt" in the data folder do (trimmed;
// blank lines and lines starting with "#" skipped). Roots are kept as
// written: resolving and comparing them is the caller's. The file is only
// ever read, anew on every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mvd {

std::vector<std::string> sandbox_roots_from_env_value(std::string_view value);
std::vector<std::string> sandbox_roots_from_file_text(std::string_view text);

// Never fails: a missing or unreadable file, or no data folder, gives no roots.
std::vector<std::string> apply_sandbox_roots();

}  // namespace mvd
