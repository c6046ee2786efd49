// The files the user chose in the native dialogs. The save dialog asked
// before replacing a file that exists; a command that writes where the page
// names writes only where the user chose there, so the page alone cannot
// make the program create or replace a file (a shell start-up file, say)
// with bytes it supplied. A command that reads a file the page names for
// import reads only one the open dialog returned.
#pragma once

#include <filesystem>

namespace mvd::platform {

// Remembers a path the save dialog answered (the latest few are kept).
void remember_save_choice(const std::filesystem::path& path);

// True when `path` leads where a remembered choice leads; the choice is
// then used up, so one choice allows one write.
bool take_save_choice(const std::filesystem::path& path);

// Remembers a path the open dialog returned (the latest few are kept).
void remember_open_choice(const std::filesystem::path& path);

// True when `path` leads where a path the open dialog returned leads. Not
// used up: an import asked again after a question reads the same choice.
bool is_open_choice(const std::filesystem::path& path);

}  // namespace mvd::platform
