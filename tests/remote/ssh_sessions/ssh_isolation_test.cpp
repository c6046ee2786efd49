// What lies outside the profile changes nothing: the user's own SSH
// configuration and known_hosts (libssh finds them through the passwd
// entry's home, so the check runs as a user of its own), and a name that
// does not resolve (in a mount namespace whose resolver points nowhere, so
// no query leaves the machine).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "records/codec/codec.hpp"
#include "remote/ssh/ssh_session.hpp"
#include "support/sshd_fixture/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIsolatedUser = "mvd-ssh-iso";

class SshOutsideTheProfile : public test::SshdFixture {
 protected:
  void SetUp() override {
    test::SshdFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!sshd->privileged()) GTEST_SKIP() << "needs root: another user, a mount namespace";
    // A folder every user reaches, for the probe program and the marker.
    open_dir = sshd->stub_dir().parent_path() / "open";
    fs::create_directories(open_dir);
    ::chmod(open_dir.c_str(), 01777);
    probe = open_dir / "mvd-ssh-probe";
    fs::copy_file(MVD_SSH_PROBE, probe, fs::copy_options::overwrite_existing);
    ::chmod(probe.c_str(), 0755);
  }

  std::string profile_line(const std::string& host) const {
    SshProfile p;
    p.id = "ssh-1";
    p.name = "Fixture";
    p.host = host;
    p.port = sshd->port();
    p.username = sshd->password_user();
    p.auth = "password";
    p.remote_root = sshd->remote_tree().string();
    p.trusted_fingerprint = sshd->host_fingerprint();
    return codec::to_compact(p) + "\n" + sshd->password() + "\n";
  }
  std::string report(const std::string& fingerprint) const {
    return R"({"ok":true,"stage":"ready","fingerprint":")" + fingerprint +
           R"(","message":"Connexion vérifiée.","server":"Système distant non détecté","home":")" +
           ::getpwnam(test::kSshdPasswordUser)->pw_dir + R"(","root_exists":true,"root_writable":true})";
  }

  fs::path open_dir;
  fs::path probe;
};

TEST_F(SshOutsideTheProfile, TheUsersSshConfigurationIsNeverRead) {
  if (::getpwnam(kIsolatedUser) == nullptr)
    ASSERT_EQ(test::run_process({"/usr/sbin/useradd", "-m", "-s", "/bin/bash", kIsolatedUser}).exit, 0);
  const passwd* pw = ::getpwnam(kIsolatedUser);
  ASSERT_NE(pw, nullptr);
  const fs::path home = pw->pw_dir;
  const fs::path marker = open_dir / "proxy-ran";
  fs::create_directories(home / ".ssh");
  // Each of these breaks the connection if read.
  test::write_file(home / ".ssh" / "config", "Host *\n  Port 1\n  ProxyCommand touch " + marker.string() +
                                                  "\n  HostKeyAlgorithms ssh-rsa\n  Ciphers 3des-cbc\n");
  const std::string other = test::read_file(sshd->host_key_pub(true));
  test::write_file(home / ".ssh" / "known_hosts", "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + other +
                                                      "127.0.0.1 " + other);
  for (const auto& p : {home / ".ssh", home / ".ssh" / "config", home / ".ssh" / "known_hosts"})
    ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);

  auto run = test::run_process({"/usr/sbin/runuser", "-u", kIsolatedUser, "--", "/usr/bin/env",
                                "HOME=" + home.string(), "MVD_PRIVACY_FILE=/nonexistent/privacy.json",
                                probe.string()},
                               profile_line("127.0.0.1"));
  ASSERT_EQ(run.exit, 0) << run.output;
  EXPECT_EQ(run.output, report(sshd->host_fingerprint()) + "\n");
  EXPECT_FALSE(fs::exists(marker));
  const std::string log = sshd->log_text();
  EXPECT_NE(log.find("kex: host key algorithm: ssh-ed25519"), std::string::npos) << log;
  EXPECT_EQ(log.find("3des-cbc"), std::string::npos) << log;
}

TEST_F(SshOutsideTheProfile, ANameThatDoesNotResolveIsUnreachable) {
  test::TempDir dir;
  dir.write("resolv.conf", "nameserver 127.0.0.9\n");
  dir.write("hosts", "127.0.0.1 localhost\n");
  const std::string script = "mount --bind " + (dir / "resolv.conf").string() + " /etc/resolv.conf && mount --bind " +
                             (dir / "hosts").string() + " /etc/hosts && exec env MVD_PRIVACY_FILE=" +
                             (dir / "privacy.json").string() + " " + probe.string();
  auto run = test::run_process({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script},
                               profile_line("mvd-no-such-host.invalid"), 20000);
  ASSERT_EQ(run.exit, 0) << run.output;
  EXPECT_EQ(run.output, R"({"ok":false,"stage":"tcp","fingerprint":"","message":"Le serveur est injoignable.",)"
                        R"("server":"","home":"","root_exists":false,"root_writable":false})"
                        "\n");
  EXPECT_EQ(sshd->log_text().find("Connection from"), std::string::npos);
}

}  // namespace
}  // namespace mvd
