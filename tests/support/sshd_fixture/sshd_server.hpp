// A real OpenSSH sshd on 127.0.0.1 at a free port, with its own config,
// host keys, test users, client keys, a remote tree and a stub folder.
// As root (CI) it serves the test users mvd-ssh-pw (password and keys),
// mvd-ssh-nopw (keys only) and mvd-ssh-plain (keys only, in no sudoers
// file, a `sudo` on its PATH that is not found) through PAM; machine-wide
// parts (users, sudoers) need it, and tests that use it hold the CTest
// resource lock "mvd_sshd_users". As a normal user sshd runs as that user,
// who is then every test user, with keys only (no password can be checked). The sshd's
// whole group is killed when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mvd::test {

class ServerGroup;

struct SshdOptions {
  enum class Sftp { server, none, tap };
  Sftp sftp = Sftp::server;
  std::vector<std::string> tap_args;  // after "--log <file>", e.g. {"--max-read", "65536"}
  bool other_host_key = false;        // serve the second host key
  std::string log_level = "DEBUG1";
  std::vector<std::string> extra_config;  // appended last (Match blocks)
};

// A child's exit code (128 + signal, -1 when it ran out of time) and its
// standard output and error together.
struct ProcessRun {
  int exit = -1;
  std::string output;
};
ProcessRun run_process(const std::vector<std::string>& argv, const std::string& input = "", int timeout_ms = 30000);

inline constexpr const char* kSshdPasswordUser = "mvd-ssh-pw";
inline constexpr const char* kSshdKeyUser = "mvd-ssh-nopw";
inline constexpr const char* kSshdPlainUser = "mvd-ssh-plain";
inline constexpr const char* kSshdKeyPassphrase = "phrase de test";

class SshdServer {
 public:
  // Why sshd cannot run here ("" when it can); `dependency` tells a missing
  // package apart from a missing right.
  static std::string unavailable(bool* dependency = nullptr);

  // Starts sshd; started() false with why() on failure.
  explicit SshdServer(SshdOptions options = {});
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  bool started() const { return port_ != 0; }
  // Root: the test users, passwords and sudoers; else the caller alone.
  bool privileged() const { return privileged_; }
  const std::string& password_user() const { return password_user_; }
  const std::string& key_user() const { return key_user_; }
  // Without sudo: first on its PATH, a `sudo` stub that answers "sudo:
  // command not found" with status 127; the caller when unprivileged.
  const std::string& plain_user() const { return plain_user_; }
  const std::string& why() const { return why_; }
  std::uint16_t port() const { return port_; }
  // The listening sshd; each connection's processes descend from it.
  int pid() const;

  // Stops sshd and starts it again with other options on a new port.
  bool restart(SshdOptions options);

  std::string log_text() const;
  const std::filesystem::path& log_path() const { return log_; }
  std::string tap_log_text() const;

  // mvd-ssh-pw's, fresh per start; empty when unprivileged.
  const std::string& password() const { return password_; }
  const std::filesystem::path& password_file() const { return password_file_; }  // 0600
  // "ed25519", "ed25519_pass", "rsa", "rsa_pem", "rsa_pkcs8"
  std::filesystem::path client_key(const std::string& name) const;
  // `ssh-keygen -lf` of the served host key's .pub, and of the other one.
  std::string host_fingerprint() const;
  std::string other_host_fingerprint() const;
  std::filesystem::path host_key_pub(bool other = false) const;

  // A 0755 folder outside the private scratch, owned by mvd-ssh-pw.
  const std::filesystem::path& remote_tree() const { return remote_tree_; }
  // Folder first on the session's PATH; stubs written there log each call.
  const std::filesystem::path& stub_dir() const { return stub_dir_; }
  const std::filesystem::path& stub_log() const { return stub_log_; }
  // A shell stub `name` that records its call, then runs `body`.
  void write_stub(const std::string& name, const std::string& body) const;

  // Installs /etc/sudoers.d/mvd-ssh-tests after `visudo -cf`; removed when
  // the server goes.
  bool install_sudoers(const std::string& text);
  // The tests' sudoers: mvd-ssh-pw may run anything with its password,
  // mvd-ssh-nopw without one; for both the stub folder comes first on
  // sudo's secure path (so `sudo apt-get` never reaches the real one),
  // lecture is off and MVD_STUB_LOG is kept.
  bool install_test_sudoers();

 private:
  bool start();
  void stop();
  SshdOptions options_;
  std::unique_ptr<ServerGroup> sshd_;
  std::uint16_t port_ = 0;
  std::string why_;
  std::filesystem::path dir_;         // private: config, host keys, logs
  std::filesystem::path shared_dir_;  // 0755: authorized keys, tap log, stubs
  std::filesystem::path remote_tree_;
  std::filesystem::path stub_dir_, stub_log_, plain_stub_dir_;
  std::filesystem::path log_, tap_log_, password_file_;
  std::string password_;
  bool privileged_ = false;
  std::string password_user_, key_user_, plain_user_;
  bool sudoers_ = false;
  int users_lock_ = -1;  // held while privileged
};

// The folder of the machine-wide parts made once per process: client keys
// and host keys (private) and the users.
std::filesystem::path sshd_keys_dir();

}  // namespace mvd::test
