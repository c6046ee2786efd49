// The files the user chose in the native save dialog, which asked before
// replacing one that exists. A command that would write a file the page
// names replaces an existing one only when the user chose it there: the
// page alone cannot make the program replace a file (a shell start-up file,
// say) with bytes it supplied.
#pragma once

#include <filesystem>

namespace mvd::platform {

// Remembers a path the save dialog answered (the latest few are kept).
void remember_save_choice(const std::filesystem::path& path);

// True when `path` leads where a remembered choice leads; the choice is
// then used up, so one choice allows one write.
bool take_save_choice(const std::filesystem::path& path);

}  // namespace mvd::platform
