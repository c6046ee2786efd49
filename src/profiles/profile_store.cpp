#include "profiles/profile_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "platform/process_output.hpp"
#include "platform/save_choices.hpp"
#include "platform/utf8.hpp"
#include "profiles/profile_checks.hpp"

namespace mvd::profile {
namespace {

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

constexpr StateFileKind kProfileKind{"le profil", "Le profil actif", "Impossible d'écrire le profil: "};

// What the active profile's reader accepts: a checked profile within the size limit.
bool profile_reads(std::string_view text) {
  if (text.size() > kProfileFileLimit) return false;
  auto parsed = MvdProfile::from_json(text);
  return parsed && validate_profile(std::move(parsed).value()).ok();
}

Error read_error(std::string_view why, const std::filesystem::path& path) {
  return Error(quoted_failure_text("Impossible de lire le profil: ", Error(std::string(why)), kProfileKind, path, true));
}

// The private folder that stands in for a missing data folder: made once,
// with an unguessable name, so no other user can place or read a profile.
Result<std::filesystem::path> private_profile_root() {
  static std::once_flag once;
  static Result<std::filesystem::path> root = Error("");
  std::call_once(once, [] {
    std::string templ = (platform::user_temp_base() / "mvd-profiles-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      root = Error("Impossible de créer le dossier de profils: " + system_text(errno));
      return;
    }
    root = std::filesystem::path(templ);
  });
  return root;
}

// The active file as stored, read and cleaned; never writes.
Result<MvdProfile> read_active(const std::filesystem::path& path) {
  const std::string text = TRY(read_profile_text(path));
  auto parsed = MvdProfile::from_json(text);
  if (!parsed)
    return fail(with_technical_details(
        after_quoted("Profil actif invalide: ", damaged_store_error("Le profil actif", path).message), parsed.message()));
  return validate_profile(std::move(parsed).value());
}

ActiveProfile envelope(const std::filesystem::path& path, MvdProfile profile) {
  return ActiveProfile{platform::decode_utf8_lossy(path.native()), std::move(profile)};
}

Result<ActiveProfile> store_active(MvdProfile profile) {
  const auto path = TRY(active_profile_path());
  TRY(write_profile_file(path, profile));
  return envelope(path, std::move(profile));
}

}  // namespace

Result<std::filesystem::path> active_profile_path() {
  if (auto folder = app_data_path("profiles")) return *folder / "active.mvdprofile";
  const auto root = TRY(private_profile_root());
  return root / "profiles" / "active.mvdprofile";
}

Result<std::string> read_profile_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return read_error(system_text(errno), path);
  if (static_cast<std::uint64_t>(st.st_size) > kProfileFileLimit)
    return fail("Profil trop volumineux: " + std::to_string(st.st_size) + " octets (maximum " +
                std::to_string(kProfileFileLimit) + " octets).");
  auto file = platform::read_regular_file(path);
  if (!file) return read_error(file.message(), path);
  std::string bytes = std::move(file->bytes);
  // The file may have grown since it was measured.
  if (bytes.size() > kProfileFileLimit)
    return fail("Profil trop volumineux: " + std::to_string(bytes.size()) + " octets (maximum " +
                std::to_string(kProfileFileLimit) + " octets).");
  if (!platform::is_valid_utf8(bytes)) return read_error("stream did not contain valid UTF-8", path);
  return bytes;
}

Result<void> write_profile_file(const std::filesystem::path& path, const MvdProfile& profile, bool users_file) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    auto made = platform::make_private_folders(parent);
    if (!made)
      return fail(quoted_failure_text("Impossible de créer le dossier de profils: ", made.error(), kProfileKind, parent, false));
  }
  const std::string text = profile.to_json_pretty();
  if (text.size() > kProfileFileLimit) return fail("Profil sérialisé trop volumineux.");
  if (users_file) {
    if (auto written = platform::atomic_replace_private(path, text); !written)
      return fail(quoted_failure_text(kProfileKind.failed, written.error(), kProfileKind, path, false));
    return {};
  }
  // The active profile is the user's document: one there that does not
  // read is kept aside under a name of its own, and the answer says where;
  // a folder or a link in its place is left alone and the write refused.
  return write_state_file_if(path, text, kProfileKind, profile_reads);
}

Result<ActiveProfile> profile_get_active() {
  const auto path = TRY(active_profile_path());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a path with nothing at all gets the default; anything else that
    // cannot be looked at is reported and left alone.
    if (errno != ENOENT) return read_error(system_text(errno), path);
    MvdProfile fresh = default_profile();
    TRY(write_profile_file(path, fresh));
    return envelope(path, std::move(fresh));
  }
  // A link in the active profile's place is not followed.
  if (S_ISLNK(st.st_mode)) return read_error(kLinkAtFilePlace, path);
  return envelope(path, TRY(read_active(path)));
}

namespace {
std::atomic<ProgramConfirmation> program_confirmation{nullptr};

Result<void> confirm_program(const MvdProfile& profile) {
  if (const auto confirm = program_confirmation.load()) return confirm(profile);
  return {};
}
}  // namespace

void set_program_confirmation(ProgramConfirmation confirm) { program_confirmation.store(confirm); }

Result<ActiveProfile> profile_save_active(MvdProfile profile) {
  MvdProfile cleaned = TRY(validate_profile(std::move(profile)));
  TRY(confirm_program(cleaned));
  return store_active(std::move(cleaned));
}

Result<ActiveProfile> profile_import(const std::filesystem::path& path, bool confirm_program_flag) {
  // The page names the file: only one the open dialog returned is read.
  if (!platform::is_open_choice(path)) return fail(i18n_translate("profile.import_unchosen"));
  auto text = read_profile_text(path);
  if (!text) return fail(".mvdprofile illisible: " + text.message());
  auto parsed = MvdProfile::from_json(*text);
  if (!parsed) return fail(".mvdprofile invalide: " + parsed.message());
  MvdProfile cleaned = TRY(validate_profile(std::move(parsed).value()));

  // A profile names a program that a guardrail will start; one that differs
  // from what the user already runs comes in only with their yes.
  const auto& program = cleaned.guardrail.executable_or_endpoint;
  if (program && !confirm_program_flag) {
    std::optional<std::string> current;
    const auto active_path = TRY(active_profile_path());
    if (auto active = read_active(active_path)) current = active->guardrail.executable_or_endpoint;
    if (program != current) return keyed_failure("profile.import_program", {{"program", *program}});
  }
  if (confirm_program_flag) TRY(confirm_program(cleaned));
  return store_active(std::move(cleaned));
}

Result<std::string> profile_export(MvdProfile profile, const std::filesystem::path& path) {
  const MvdProfile cleaned = TRY(validate_profile(std::move(profile)));
  // The page names the file: the profile is written, and its folders made,
  // only where the user chose in the save dialog.
  if (!platform::take_save_choice(path)) return fail(i18n_translate("profile.export_unchosen"));
  TRY(write_profile_file(path, cleaned, true));
  return platform::decode_utf8_lossy(path.native());
}

Result<ActiveProfile> profile_reset_default() { return store_active(default_profile()); }

std::optional<std::string> active_profile_notice() {
  const auto path = active_profile_path();
  if (!path) return std::nullopt;
  return state_file_notice_if(*path, kProfileKind, profile_reads);
}

GuardrailModeChoice active_guardrail_mode() {
  Result<ActiveProfile> active = profile_get_active();
  if (active.ok()) return {active.value().profile.guardrail.mode, false};
  return {default_profile().guardrail.mode, true};
}

}  // namespace mvd::profile
