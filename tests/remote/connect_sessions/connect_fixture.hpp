// What the connection tests share: a real sshd with its SFTP tap, scratch
// data folders, the profiles file and the local-only flag in them, profiles
// of the fixture's two users, and mvd-ipc started on first use (one process
// per test, so the connected map lives across its calls).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_fixture/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ConnectFixture : public SshdFixture {
 protected:
  SshdOptions options() const override {
    SshdOptions o;
    o.sftp = SshdOptions::Sftp::tap;
    return o;
  }
  void SetUp() override {
    SshdFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!sshd->privileged()) GTEST_SKIP() << "needs the fixture's password user (root)";
    env.set("MVD_DATA_DIR", (scratch / "data").string())
        .set("MVD_SSH_PROFILES", profiles_file().string())
        .set("MVD_PRIVACY_FILE", (scratch / "privacy.json").string());
  }
  void TearDown() override {
    tool.reset();
    for (const std::string& id : stored_ids) delete_profile_secret(id);
    for (const SshProfile& p : written) forget_ssh_connected(p.id);
  }

  std::filesystem::path profiles_file() const { return scratch / "ssh-profiles.json"; }

  SshProfile password_profile(const std::string& id) const {
    SshProfile p;
    p.id = id;
    p.name = "Fixture";
    p.host = "127.0.0.1";
    p.port = sshd->port();
    p.username = sshd->password_user();
    p.auth = "password";
    p.remote_root = sshd->remote_tree().string();
    p.trusted_fingerprint = sshd->host_fingerprint();
    return p;
  }
  SshProfile key_profile(const std::string& id, const std::string& key = "ed25519") const {
    SshProfile p = password_profile(id);
    p.username = sshd->key_user();
    p.auth = "key";
    p.key_path = sshd->client_key(key).string();
    return p;
  }

  void write_profiles(const std::vector<SshProfile>& profiles) {
    written = profiles;
    ASSERT_TRUE(save_ssh_profiles(profiles_file(), profiles).ok());
  }
  void store_secret(const std::string& id, const std::string& secret) {
    ASSERT_TRUE(save_profile_secret(id, platform::SecretText(secret)).ok());
    stored_ids.push_back(id);
  }
  void local_only(bool on) { write_file(scratch / "privacy.json", on ? R"({"local_only":true})" : R"({"local_only":false})"); }

  // One command through this test's mvd-ipc; its answer line.
  std::string ask(const std::string& cmd, const std::string& args = "{}") {
    if (!tool) tool = std::make_unique<LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
    return tool->ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", 60000).value_or("<no answer>");
  }
  static std::string id_args(const std::string& id) { return R"({"id":")" + id + "\"}"; }
  static std::string error(const std::string& text) { return R"({"id":1,"ok":false,"error":")" + text + "\"}"; }

  // Established TCP connections to the fixture's port, as ss shows them.
  int established_to_fixture() const {
    const ProcessRun run = run_process({"/usr/bin/ss", "-tn", "state", "established"});
    return count_of(run.output, "127.0.0.1:" + std::to_string(sshd->port()) + " ");
  }

  TempDir scratch;
  ScopedEnv env;
  std::unique_ptr<LineProcess> tool;
  std::vector<SshProfile> written;
  std::vector<std::string> stored_ids;
};

}  // namespace mvd::test
