// Handing a link or a file to the desktop: the user's default application
// opens it through xdg-open. Programs are started directly (posix_spawn),
// never through a shell, so the text reaches them as one argument whatever
// it holds.
#pragma once

#include <string>
#include <vector>

#include "platform/result.hpp"

namespace mvd::platform {

// Starts program (looked up on PATH) with args, detached: standard input and
// output go to /dev/null, no descriptor of ours is inherited beyond the
// standard three, and the child is reaped in the background. Fails with the
// system's text when the program cannot be started.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Opens target (a URL or a path) with the desktop's default application.
Result<void> shell_open(const std::string& target);

}  // namespace mvd::platform
