// Two acts of the storage settings on single files and folders: moving one
// model file that nothing knows of into the model store root, and showing a
// storage folder in the desktop's file manager (creating a configured one
// first when asked).
//
// The move is one rename inside a file system, never a copy, and it never
// replaces a file: it goes through the folders that were checked with
// RENAME_NOREPLACE (or link then unlink, which never replaces either).
// Opening hands xdg-open one folder as its one argument; a file is shown by
// opening the folder that holds it, never the file, which would hand it to
// an application or run it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mvd::models {

inline constexpr std::string_view kRelocationRefused = "déplacement refusé";

// The new path's display text, or a French refusal.
Result<std::string> storage_relocate_model(std::string_view source, bool confirm);
// Shows the folder (or a file's folder); nothing on success.
Result<void> storage_open_location(std::string_view path, std::optional<bool> create);

// Test seams of the move: `before_rename` runs after the destination was
// found free and just before the rename; `rename_at` replaces
// renameat2(..., RENAME_NOREPLACE) (-1 with errno set to fail). Empty
// members act as the system does.
struct RelocationSeams {
  std::function<void()> before_rename;
  std::function<int(int from_dir, const char* from, int to_dir, const char* to)> rename_at;
};
void set_relocation_seams(RelocationSeams seams);

}  // namespace mvd::models
