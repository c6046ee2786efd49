#include "remote/ssh/ssh_profiles.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "platform/atomic_file.hpp"
#include "records/unicode_space.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

Error profile_invalid() { return Error(i18n_translate("ssh.profile_invalid")); }

bool has_any(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

bool within(std::string_view text, std::size_t most) { return !text.empty() && text.size() <= most; }

// A remote root as a profile may hold it: absolute, no NUL, no ".."
// component ("/" alone and "." components pass).
bool usable_remote_root(std::string_view root) {
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= root.size()) {
    std::size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    if (root.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The draft's checks in their order; the first failure is the answer.
Result<void> check_draft(const SshDraft& draft) {
  const std::string_view name = trim_unicode_space(draft.name);
  const std::string_view host = trim_unicode_space(draft.host);
  const std::string_view username = trim_unicode_space(draft.username);
  if (!within(name, 80) || !within(host, 253) || !within(username, 64)) return profile_invalid();
  if (has_any(host, std::string_view(" /:@\\"))) return profile_invalid();
  if (has_any(username, std::string_view(" /\\"))) return profile_invalid();
  if (draft.port == 0) return profile_invalid();
  if (draft.auth != "key" && draft.auth != "password") return profile_invalid();
  if (draft.auth == "key" &&
      (trim_unicode_space(draft.key_path).empty() || draft.key_path.find('\0') != std::string::npos))
    return profile_invalid();
  if (!usable_remote_root(trim_unicode_space(draft.remote_root))) return Error(i18n_translate("ssh.path"));
  return {};
}

std::string millisecond_id(std::int64_t ms) { return "ssh-" + std::to_string(ms); }

// "ssh-" and the milliseconds since the epoch; a later millisecond when a
// profile already has that id, so that two profiles made within one
// millisecond never share one.
std::string new_profile_id(const std::vector<SshProfile>& profiles) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  auto taken = [&](const std::string& id) {
    return std::any_of(profiles.begin(), profiles.end(), [&](const SshProfile& p) { return p.id == id; });
  };
  while (taken(millisecond_id(ms))) ++ms;
  return millisecond_id(ms);
}

bool file_missing(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace

const StateFileKind kSshProfilesKind{"les profils SSH", "Le fichier des profils SSH"};

std::optional<std::filesystem::path> ssh_profiles_path() { return override_path(env::ssh_profiles); }

Result<std::vector<SshProfile>> load_ssh_profiles_for_change(const std::optional<std::filesystem::path>& path) {
  if (!path) return profile_invalid();
  // A link in the file's place is not followed (nor replaced by a save).
  auto file = platform::read_regular_file_no_link(*path);
  if (!file) {
    if (file_missing(*path)) return std::vector<SshProfile>{};
    return Error(unreadable_store_text(kSshProfilesKind.file, *path, file.message()));
  }
  auto profiles = codec::from_text<std::vector<SshProfile>>(file->bytes);
  // Damaged, not incomplete: said so, and the file is never replaced.
  if (!profiles) return damaged_store_error(kSshProfilesKind.file, *path);
  return std::move(profiles).value();
}

std::vector<SshProfile> load_ssh_profiles(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  return load_ssh_profiles_for_change(path).value_or({});
}

Result<void> save_ssh_profiles(const std::filesystem::path& path, const std::vector<SshProfile>& profiles) {
  const std::string text = codec::to_pretty(profiles);
  // A private key pasted into a field must not land in the file.
  if (text.find("BEGIN OPENSSH") != std::string::npos || text.find("BEGIN PRIVATE") != std::string::npos)
    return profile_invalid();
  if (auto written = json_write_atomic(path, text); !written) return save_failure(written.error(), kSshProfilesKind, path);
  return {};
}

SshProfileView ssh_profile_view(const SshProfile& profile) {
  SshProfileView view;
  view.id = profile.id;
  view.name = profile.name;
  view.host = profile.host;
  view.port = profile.port;
  view.username = profile.username;
  view.auth = profile.auth;
  view.remote_root = profile.remote_root;
  view.trusted = !profile.trusted_fingerprint.empty();
  view.connected = ssh_profile_connected(profile.id);
  view.label = profile.username + "@" + profile.host + ":" + std::to_string(profile.port);
  return view;
}

Result<std::vector<SshProfileView>> ssh_profiles_command() {
  const auto path = ssh_profiles_path();
  std::vector<SshProfileView> views;
  if (!path) return views;
  // A damaged list is said, never shown as an empty one.
  for (const SshProfile& profile : TRY(load_ssh_profiles_for_change(path))) views.push_back(ssh_profile_view(profile));
  return views;
}

Result<SshProfileView> ssh_profile_save(const SshDraft& draft) {
  TRY(check_draft(draft));
  const std::optional<std::filesystem::path> path = ssh_profiles_path();
  std::vector<SshProfile> profiles = TRY(load_ssh_profiles_for_change(path));

  std::string id(trim_unicode_space(draft.id));
  if (id.empty()) id = new_profile_id(profiles);
  auto existing = std::find_if(profiles.begin(), profiles.end(), [&](const SshProfile& p) { return p.id == id; });
  const bool known = existing != profiles.end();

  if (!draft.secret.empty()) TRY(save_profile_secret(id, draft.secret));

  SshProfile profile;
  profile.id = id;
  profile.name = trim_unicode_space(draft.name);
  profile.host = trim_unicode_space(draft.host);
  profile.port = draft.port;
  profile.username = trim_unicode_space(draft.username);
  profile.auth = draft.auth;
  profile.key_path = trim_unicode_space(draft.key_path);
  profile.remote_root = trim_unicode_space(draft.remote_root);
  if (known) {
    profile.trusted_fingerprint = existing->trusted_fingerprint;
    profile.docker_available = existing->docker_available;
    *existing = profile;
  } else {
    profiles.push_back(profile);
  }

  if (auto written = save_ssh_profiles(*path, profiles); !written) {
    // A secret stored for a profile that never came to be is no one's.
    if (!known && !draft.secret.empty()) delete_profile_secret(id);
    return std::move(written).error();
  }
  return ssh_profile_view(profile);
}

Result<void> ssh_profile_delete(const std::string& id) {
  if (trim_unicode_space(active_ssh_workspace()) == "ssh:" + id) return Error(i18n_translate("ssh.switch_first"));
  const std::optional<std::filesystem::path> path = ssh_profiles_path();
  std::vector<SshProfile> profiles = TRY(load_ssh_profiles_for_change(path));
  std::erase_if(profiles, [&](const SshProfile& p) { return p.id == id; });
  TRY(save_ssh_profiles(*path, profiles));
  // Nothing of the profile stays behind: a profile created later under the
  // same id must not inherit another server's passwords.
  delete_profile_secret(id);
  forget_sudo_secret(id);
  forget_ssh_connected(id);
  return {};
}

}  // namespace mvd
