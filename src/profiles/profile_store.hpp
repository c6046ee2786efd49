// mvd_profiles (src/profiles/): the active profile and its commands. Calls
// mvd_app, mvd_ipc, records and mvd_platform.
//
// The active profile file, "profiles/active.mvdprofile" in the data folder,
// and the bodies of the five profile commands. Nothing is kept in memory:
// every command and every in-process reader reads the file again. Files are
// indented JSON of at most 1 MiB, replaced whole by the atomic writer.
//
// An active file that exists but cannot be read or does not read as a
// profile is never replaced by the default: the default is written only when
// nothing at all is at the path. Without a data folder the profile lives in
// a private folder made once per process (mode 0700) under $XDG_RUNTIME_DIR
// or $TMPDIR.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "profiles/profile_document.hpp"

namespace mvd::profile {

inline constexpr std::size_t kProfileFileLimit = 1048576;

// A command's result: the active file's path as text, and the profile.
// Answered to the page as {"path", "profile"}, compact.
struct ActiveProfile {
  std::string path;
  MvdProfile profile;

  static constexpr auto json_fields() {
    return codec::record<ActiveProfile>("ActiveProfile", codec::field("path", &ActiveProfile::path),
                                        codec::field("profile", &ActiveProfile::profile));
  }
};

// Fails only when there is no data folder and no private folder can be made.
Result<std::filesystem::path> active_profile_path();
Result<std::string> read_profile_text(const std::filesystem::path& path);
// Writes any profile to any path, unchecked; makes the missing folders.
// `users_file`: a file the user chose in the save dialog (an export), where
// a link the user chose is replaced as the dialog asked; the program's own
// profile files never replace a link.
Result<void> write_profile_file(const std::filesystem::path& path, const MvdProfile& profile, bool users_file = false);

// What the user confirms by saving a profile that names a guardrail program
// (profile_save_active, or profile_import with the program confirmed): run
// after the profile passed its checks and before it is written; its error
// is the command's answer and nothing is written. The guardrail layer sets
// it at start-up; without it nothing is recorded, so no program ever runs.
using ProgramConfirmation = Result<void> (*)(const MvdProfile& profile);
void set_program_confirmation(ProgramConfirmation confirm);

// The active profile, cleaned; the first call creates the file with the
// default profile. The one way the rest of the program reads the profile.
Result<ActiveProfile> profile_get_active();
Result<ActiveProfile> profile_save_active(MvdProfile profile);
// Refuses, writing nothing, a profile that names a program other than the
// active profile's unless confirm_program is true.
Result<ActiveProfile> profile_import(const std::filesystem::path& path, bool confirm_program);
// The written path.
Result<std::string> profile_export(MvdProfile profile, const std::filesystem::path& path);
Result<ActiveProfile> profile_reset_default();

// What the start says of an active profile file that its reader does not
// accept (damaged, too large, unreadable, a folder or a link in its place);
// nothing when it reads or is missing.
std::optional<std::string> active_profile_notice();

// The guardrail mode checks run under: the active profile's, or the default
// profile's when the active file cannot be read, so an unreadable file never
// switches the checks off. The caller's notes then say so.
inline constexpr std::string_view kProfileUnreadableNote =
    "Profil actif illisible : le mode de garde-fou du profil par défaut s’applique.";
struct GuardrailModeChoice {
  std::string mode;
  bool profile_unreadable = false;
};
GuardrailModeChoice active_guardrail_mode();

}  // namespace mvd::profile
