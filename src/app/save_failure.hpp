// The text of a save that failed. A full disk is said as such, with the
// kind of file ("les préréglages"), since the writer's own text ("No space
// left on device", "atomic replace failed: …") names no file and a feature's
// general text hides the cause; every other failure keeps its owner's text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mvd {

// The system's text (alone or after a prefix) says that the disk or the
// user's quota is full.
bool is_disk_full_text(std::string_view text);

// "Disque plein : impossible d'enregistrer <kind>. Les fichiers existants sont
// conservés." when `cause` is a full disk, else `otherwise`.
std::string save_failure_text(const Error& cause, std::string_view kind, std::string otherwise);

// A store that exists but does not read as its record: "<kind> est
// endommagé. Il est conservé tel quel à sa place : <path>. Rien n’y a été
// écrit.", never an empty list.
Error damaged_store_error(std::string_view kind, const std::filesystem::path& path);

}  // namespace mvd
