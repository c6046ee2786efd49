// Files the user picked in the program's native file chooser during this
// run. A command that will act on a path the page names (a program it will
// run) looks here: the page can name anything, the chooser gives only what
// the user picked himself.
#pragma once

#include <filesystem>

namespace mvd::platform {

// Records a path the native chooser answered, in its canonical form when it
// exists. The most recent choices are kept.
void note_native_choice(const std::filesystem::path& path);

// True when the path, in its canonical form, was picked this run.
bool chosen_natively(const std::filesystem::path& path);

}  // namespace mvd::platform
