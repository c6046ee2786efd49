// mvd_remote_ssh (src/remote/ssh/): SSH profiles and their file, their
// secrets in the Secret Service, "ssh:" workspace ids and the in-memory
// connected state, and the profile commands. Calls mvd_app, mvd_ipc,
// mvd_workspace_files, records and mvd_platform.
//
// SSH profiles and ssh-profiles.json. The file is read afresh by every
// operation and rewritten whole, atomically, by the three commands that
// change it. A file that exists but cannot be read is never replaced: the
// changing commands refuse and leave it for the user to repair. Secrets
// never enter the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/save_failure.hpp"
#include "platform/result.hpp"
#include "platform/secret_text.hpp"
#include "records/codec/codec.hpp"
#include "records/codec/secret_text_field.hpp"

namespace mvd {

struct SshProfile {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth;      // "password" or "key"
  std::string key_path;  // a file on this computer; empty when none
  std::string remote_root;
  std::string trusted_fingerprint;  // "SHA256:..." once trusted, else empty
  bool docker_available = false;

  static constexpr auto json_fields() {
    return codec::record<SshProfile>(
        "SshProfile", codec::field("id", &SshProfile::id), codec::field("name", &SshProfile::name),
        codec::field("host", &SshProfile::host), codec::field("port", &SshProfile::port),
        codec::field("username", &SshProfile::username), codec::field("auth", &SshProfile::auth),
        codec::defaulted("key_path", &SshProfile::key_path), codec::field("remote_root", &SshProfile::remote_root),
        codec::defaulted("trusted_fingerprint", &SshProfile::trusted_fingerprint),
        codec::defaulted("docker_available", &SshProfile::docker_available));
  }
  friend bool operator==(const SshProfile&, const SshProfile&) = default;
};

// The profile form as the page sends it; its texts untrimmed. Readable only:
// the secret has no writer.
struct SshDraft {
  std::string id;  // empty for a new profile
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth;
  std::string key_path;
  std::string remote_root;
  platform::SecretText secret;  // empty: keep what the Secret Service holds

  static constexpr auto json_fields() {
    return codec::record<SshDraft>(
        "SshDraft", codec::defaulted("id", &SshDraft::id), codec::field("name", &SshDraft::name),
        codec::field("host", &SshDraft::host), codec::field("port", &SshDraft::port),
        codec::field("username", &SshDraft::username), codec::field("auth", &SshDraft::auth),
        codec::defaulted("key_path", &SshDraft::key_path), codec::field("remote_root", &SshDraft::remote_root),
        codec::defaulted("secret", &SshDraft::secret));
  }
};

// What the page is shown of a profile: never the key path, the fingerprint
// or a secret.
struct SshProfileView {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth;
  std::string remote_root;
  bool trusted = false;
  bool connected = false;
  std::string label;  // user "@" host ":" port

  static constexpr auto json_fields() {
    return codec::record<SshProfileView>(
        "SshProfileView", codec::field("id", &SshProfileView::id), codec::field("name", &SshProfileView::name),
        codec::field("host", &SshProfileView::host), codec::field("port", &SshProfileView::port),
        codec::field("username", &SshProfileView::username), codec::field("auth", &SshProfileView::auth),
        codec::field("remote_root", &SshProfileView::remote_root), codec::field("trusted", &SshProfileView::trusted),
        codec::field("connected", &SshProfileView::connected), codec::field("label", &SshProfileView::label));
  }
  friend bool operator==(const SshProfileView&, const SshProfileView&) = default;
};

// MVD_SSH_PROFILES (trimmed, read at every call), else the data folder's
// "ssh-profiles.json"; none when the data folder cannot be determined.
std::optional<std::filesystem::path> ssh_profiles_path();

// How the user's texts name the SSH profiles file.
extern const StateFileKind kSshProfilesKind;

// The profiles in file order; empty for no path, a missing or unreadable
// file, or a text that is not an array of valid profiles (one bad record
// empties the list).
std::vector<SshProfile> load_ssh_profiles(const std::optional<std::filesystem::path>& path);

// The list a changing command starts from: empty for a missing file, the
// "ssh.profile_invalid" text for no path or a file that exists but cannot be
// read or parsed, so that it is never overwritten.
Result<std::vector<SshProfile>> load_ssh_profiles_for_change(const std::optional<std::filesystem::path>& path);

// Writes the list pretty-printed (two spaces, no trailing newline) through
// one atomic replace, mode 0600 (a replaced file wider than that is narrowed). A text
// holding private key material is refused before anything is written. Every
// failure is the "ssh.profile_invalid" text.
Result<void> save_ssh_profiles(const std::filesystem::path& path, const std::vector<SshProfile>& profiles);

// The page's view of a profile (looks up the connected map).
SshProfileView ssh_profile_view(const SshProfile& profile);

// The three profile commands' bodies.
Result<std::vector<SshProfileView>> ssh_profiles_command();
Result<SshProfileView> ssh_profile_save(const SshDraft& draft);
Result<void> ssh_profile_delete(const std::string& id);

}  // namespace mvd
