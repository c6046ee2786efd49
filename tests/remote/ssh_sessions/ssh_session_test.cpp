// Sessions against a real sshd: host-key verdicts before any credential,
// one authentication attempt, the user's own SSH configuration ignored, the
// SFTP start and reads within the server's limits, local-only mode, stops.
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "app/privacy.hpp"
#include "records/codec/codec.hpp"
#include "remote/ssh/sftp_client.hpp"
#include "remote/ssh/ssh_session.hpp"
#include "remote/ssh/ssh_transport.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_fixture/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tests compare these texts whole, typographic apostrophes included, so a reworded message has to
// change here in the same step.
constexpr const char* kUntrusted = "Cette empreinte n’est pas encore approuvée.";
constexpr const char* kChanged = "L’identité du serveur a changé.";
constexpr const char* kAuthFailed = "Authentification refusée.";
constexpr const char* kUnreachable = "Le serveur est injoignable.";

// A loopback socket that listens and never answers (the kernel completes
// the TCP handshake from the backlog).
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel for a free port. getsockname then writes the chosen one
    // back into the same struct in network byte order, hence the ntohs.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Binds to a kernel-chosen port without listening, notes the number and closes the socket. A
// connect to that number is then refused at once, whereas SilentListener accepts the handshake and
// leaves the client waiting.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Overlapping matches count, because the search resumes one character after the last start: "aa"
// is found twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The iterator's own descriptor is open during the walk and is part of the result, so compare two
// calls with each other and give the number itself no meaning.
std::size_t open_fds() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
  return n;
}

class SshSessions : public test::SshdFixture {
 protected:
  void SetUp() override {
    test::SshdFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before the rest of the setup runs.
    if (IsSkipped() || HasFatalFailure()) return;
    // Local-only mode off unless a test turns it on.
    env.set("MVD_PRIVACY_FILE", (scratch / "privacy.json").string());
  }

  // The baseline that should connect: it trusts the server's real fingerprint. Tests copy it and
  // spoil one field. The port is read at the time of the call, so build profiles after a restart
  // of sshd, not before.
  SshProfile profile() const {
    SshProfile p;
    p.id = "ssh-1";
    p.name = "Fixture";
    p.host = "127.0.0.1";
    p.port = sshd->port();
    p.username = sshd->password_user();
    p.auth = "password";
    p.remote_root = sshd->remote_tree().string();
    p.trusted_fingerprint = sshd->host_fingerprint();
    return p;
  }
  // Keeps host, port, remote root and trusted fingerprint from profile() and replaces what
  // concerns the login. The key name may be one that has no file, as in the missing key case.
  SshProfile key_profile(const std::string& key) const {
    auto p = profile();
    p.username = sshd->key_user();
    p.auth = "key";
    p.key_path = sshd->client_key(key).string();
    return p;
  }
  platform::SecretText password() const { return platform::SecretText(sshd->password()); }

  // A profile that logs in and its secret: the password user where sshd
  // checks passwords (root), else the plain key.
  std::pair<SshProfile, platform::SecretText> login() const {
    if (sshd->privileged()) return {profile(), password()};
    return {key_profile("ed25519"), platform::SecretText()};
  }
  // Taken from the system's user database, so the expected home does not depend on what the
  // session itself reports.
  std::string login_home() const { return ::getpwnam(login().first.username.c_str())->pw_dir; }

  // sshd writes its log from other processes: the text once `what` is in
  // it, or as it is after a bounded wait.
  std::string log_with(const std::string& what) const {
    // Running out of time is not an error here: the last text read comes back, and a caller that
    // needs `what` must check for it. Callers that assert an absence wait for a late line such as
    // the disconnect first, so that the log has had time to hold what came before it.
    const auto until = Clock::now() + 3s;
    std::string text = sshd->log_text();
    while (text.find(what) == std::string::npos && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      text = sshd->log_text();
    }
    return text;
  }

  // How often `what` is in the log once it is there more than `before`
  // times, or after a bounded wait.
  int count_once_more(const std::string& what, int before) const {
    // For lines that earlier connections may have logged already, where log_with would return at
    // once. The result can exceed before + 1, so an equality check on it also catches a surplus
    // line.
    const auto until = Clock::now() + 3s;
    int n = count(sshd->log_text(), what);
    while (n <= before && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      n = count(sshd->log_text(), what);
    }
    return n;
  }

  // Opens a full session or ends the test. The gtest ASSERT macros need a function returning void,
  // so this one records the failure together with the sshd log and then throws, which keeps the
  // caller from going on without a session.
  SshSession session(const SshProfile& p, const platform::SecretText& secret, SshConnectOptions options = {}) {
    auto r = connect_ssh_session(p, secret, true, options);
    if (auto* f = std::get_if<SshConnectFailure>(&r)) {
      ADD_FAILURE() << "no session: " << f->text() << "\n" << sshd->log_text();
      throw std::runtime_error("no session");
    }
    return std::move(std::get<SshSession>(r));
  }

  // A file of `size` random bytes in the remote tree.
  std::string remote_file(const std::string& name, std::size_t size) const {
    std::string data(size, '\0');
    // Seeded with the size, so the same size gives the same bytes in every run and a failing
    // comparison can be repeated.
    std::mt19937 rng(static_cast<unsigned>(size));
    for (auto& c : data) c = static_cast<char>(rng());
    test::write_file(sshd->remote_tree() / name, data);
    return (sshd->remote_tree() / name).string();
  }

  // Declared before env and so destroyed after it: the directory object outlives the setting that
  // points into it.
  test::TempDir scratch;
  test::ScopedEnv env;
};

// ---- Host-key verdicts ---------------------------------------------------

TEST_F(SshSessions, UntrustedServerIsReportedAndNothingIsAuthenticated) {
  auto p = profile();
  p.trusted_fingerprint.clear();
  // The result r is still alive at the second count, so equal numbers show that a failure holds on
  // to no socket.
  const auto fds = open_fds();
  auto r = connect_ssh_session(p, password(), true);
  EXPECT_EQ(open_fds(), fds);
  ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
  const auto& f = std::get<SshConnectFailure>(r);
  ASSERT_TRUE(f.is_report()) << f.text();
  // The whole JSON is compared, which also fixes the order of the fields and the empty values of
  // those that are learnt only after a login.
  EXPECT_EQ(codec::to_compact(f.report()),
            R"({"ok":false,"stage":"host","fingerprint":")" + sshd->host_fingerprint() +
                R"(","message":")" + kUntrusted + R"(","server":"","home":"","root_exists":false,"root_writable":false})");
  // The prefix "SHA256:" has 7 characters, and a 32-byte digest in base64 without its padding has
  // 43, which makes 50.
  EXPECT_EQ(f.report().fingerprint.size(), 50u);
  EXPECT_TRUE(f.report().fingerprint.starts_with("SHA256:"));
  const std::string log = log_with(":11:");
  // sshd writes this line when the client sends a disconnect message. Merely closing the socket
  // would not produce it.
  EXPECT_TRUE(std::regex_search(log, std::regex("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:11:"))) << log;
  EXPECT_EQ(count(log, "userauth-request"), 0) << log;
}

TEST_F(SshSessions, TrustedServerHostOnlyCheckAndFullSession) {
  // With false as the last argument the call stops after the host key. There is no session to hand
  // out, so even this success arrives as an SshConnectFailure, whose report has ok set to true.
  auto r = connect_ssh_session(profile(), password(), false);
  ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
  const auto& report = std::get<SshConnectFailure>(r).report();
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.stage, "host");
  EXPECT_EQ(report.message, "Empreinte vérifiée.");
  EXPECT_EQ(report.fingerprint, sshd->host_fingerprint());
  // Checked before the full session below, because that login puts authentication requests of its
  // own into the same log.
  EXPECT_EQ(count(log_with(":11:"), "userauth-request"), 0);

  auto [p, secret] = login();
  auto s = session(p, secret);
  EXPECT_EQ(s.fingerprint(), sshd->host_fingerprint());
  EXPECT_EQ(s.home(), login_home());
  EXPECT_TRUE(s.root_exists());
  disconnect_ssh_session(s);
}

TEST_F(SshSessions, ChangedFingerprintIsRefusedBeforeCredentials) {
  const std::string real = sshd->host_fingerprint();
  std::string one_char = real;
  // Swaps the last character for one that is sure to differ: a final 'A' becomes 'B', anything
  // else becomes 'A'. The length stays the same, so a check of length or prefix alone would not
  // notice.
  one_char.back() = one_char.back() == 'A' ? 'B' : 'A';
  std::string letter_case = real;
  // Starts after the 7 characters of "SHA256:" and flips the case of the first letter in the
  // digest. Base64 tells upper from lower case, so a comparison that ignores case would wrongly
  // accept this value.
  for (std::size_t i = 7; i < letter_case.size(); ++i) {
    const char c = letter_case[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      letter_case[i] = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c))
                                                                   : static_cast<char>(std::tolower(c));
      break;
    }
  }
  for (const auto& trusted : {one_char, letter_case, sshd->other_host_fingerprint()}) {
    SCOPED_TRACE(trusted);
    auto p = profile();
    p.trusted_fingerprint = trusted;
    auto r = connect_ssh_session(p, password(), true);
    ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
    const auto& f = std::get<SshConnectFailure>(r);
    ASSERT_TRUE(f.is_report()) << f.text();
    EXPECT_FALSE(f.report().ok);
    EXPECT_EQ(f.report().stage, "host");
    EXPECT_EQ(f.report().message, kChanged);
    // The report carries the key the server presented, not the stored one, so the user can be
    // shown what it changed to.
    EXPECT_EQ(f.report().fingerprint, real);
  }
  const std::string log = log_with(":11:");
  EXPECT_EQ(count(log, "userauth-request"), 0) << log;
}

TEST_F(SshSessions, UnreachableAndSilentServers) {
  struct Case {
    const char* what;
    std::uint16_t port;
    const char* stage;
    const char* message;
  };
  SilentListener silent;
  const Case cases[] = {
      {"closed port", closed_port(), "tcp", kUnreachable},
      {"silent listener", silent.port(), "timeout", "Délai dépassé."},
  };
  SshConnectOptions quick;
  // Shortens the wait for the silent listener. The closed port is refused straight away and does
  // not get near this deadline, which is why the two cases end in different stages.
  quick.connect_deadline = 400ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = profile();
    p.port = c.port;
    auto r = connect_ssh_session(p, password(), true, quick);
    ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
    const auto& f = std::get<SshConnectFailure>(r);
    ASSERT_TRUE(f.is_report()) << f.text();
    EXPECT_EQ(f.report().stage, c.stage);
    EXPECT_EQ(f.report().message, c.message);
    // Neither case gets as far as a key exchange, so there is no host key to report.
    EXPECT_EQ(f.report().fingerprint, "");
    EXPECT_FALSE(f.report().ok);
  }
}

// Passes no options, so the default deadline applies and a passing run takes at least 12 seconds.
TEST_F(SshSessions, SlowTimeoutAtTheRealDeadline) {
  SilentListener silent;
  auto p = profile();
  p.port = silent.port();
  const auto start = Clock::now();
  auto r = connect_ssh_session(p, password(), true);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
  EXPECT_EQ(std::get<SshConnectFailure>(r).report().stage, "timeout");
  EXPECT_GE(took, 12s);
  // One deadline for the connect and the key exchange, not one for each.
  EXPECT_LT(took, 18s);
}

// ---- Authentication --------------------------------------------------------

TEST_F(SshSessions, AuthenticationTable) {
  // A message is a failure without a report, expected here for each problem with the key file or
  // its pass phrase. A report is expected once the server has refused the credential. Both carry
  // the same text, so is_report() is what tells them apart.
  enum class Expect { session, message, report };
  struct Case {
    const char* what;
    std::string auth;
    std::string key;  // empty: the password user
    std::string secret;
    Expect expect;
    const char* log;  // a line the sshd log then holds
    bool password = false;  // needs an sshd that checks passwords
  };
  const Case cases[] = {
      {"plain key, no pass phrase", "key", "ed25519", "", Expect::session, "Accepted publickey"},
      {"plain key given a pass phrase", "key", "ed25519", "x", Expect::message, nullptr},
      {"encrypted key, its pass phrase", "key", "ed25519_pass", test::kSshdKeyPassphrase, Expect::session,
       "Accepted publickey"},
      {"encrypted key, a wrong pass phrase", "key", "ed25519_pass", "faux", Expect::message, nullptr},
      {"encrypted key, no pass phrase", "key", "ed25519_pass", "", Expect::message, nullptr},
      {"RSA 3072", "key", "rsa", "", Expect::session, "Accepted publickey"},
      {"PKCS#1 file", "key", "rsa_pem", "", Expect::message, nullptr},
      {"PKCS#8 file", "key", "rsa_pkcs8", "", Expect::message, nullptr},
      {"missing key file", "key", "absent", "", Expect::message, nullptr},
      {"\"Key\" means a password", "Key", "", "<password>", Expect::session, "Accepted password", true},
      {"wrong password", "password", "", "wrong", Expect::report, "Failed password", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.password && !sshd->privileged()) continue;
    // Rows without a key start from the password profile. The auth text is overwritten afterwards,
    // so the row with the capital "Key" sends exactly that spelling with the password user.
    auto p = c.key.empty() ? profile() : key_profile(c.key);
    p.auth = c.auth;
    // "<password>" in the table is a marker for the fixture's real password. Other secrets are
    // used as written.
    const platform::SecretText secret(c.secret == "<password>" ? sshd->password() : c.secret);
    // Several rows share a log line, so each one measures its own increase. If the log starts
    // without "Accepted publickey", the RSA row finds 2 from the two sessions before it and
    // expects 3.
    const int logged = c.log ? count(sshd->log_text(), c.log) : 0;
    auto r = connect_ssh_session(p, secret, true);
    if (c.expect == Expect::session) {
      // gtest evaluates the streamed text only when the assertion fails. Evaluated on success,
      // std::get would throw, since r then holds a session.
      ASSERT_TRUE(std::holds_alternative<SshSession>(r)) << std::get<SshConnectFailure>(r).text();
      disconnect_ssh_session(std::get<SshSession>(r));
    } else {
      ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
      const auto& f = std::get<SshConnectFailure>(r);
      EXPECT_EQ(f.is_report(), c.expect == Expect::report);
      EXPECT_EQ(f.text(), kAuthFailed);
      if (f.is_report()) {
        EXPECT_EQ(f.report().stage, "auth");
        EXPECT_EQ(f.report().fingerprint, sshd->host_fingerprint());
      }
    }
    // This attempt's own line.
    if (c.log) EXPECT_EQ(count_once_more(c.log, logged), logged + 1) << sshd->log_text();
  }
  const std::string log = sshd->log_text();
  // The RSA key signed with SHA-2: Debian's sshd refuses SHA-1 "ssh-rsa".
  // The wrong password (as root) and every session ended with an orderly
  // disconnect.
  EXPECT_TRUE(std::regex_search(log, std::regex("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:11:")));
  // Nothing but what the profile names: no "none" probe, no key for a
  // password profile.
  EXPECT_EQ(log.find("method none"), std::string::npos) << log;
}

TEST_F(SshSessions, RsaKeySignsWithSha2) {
  test::SshdOptions verbose;
  // sshd names the signature algorithm, as "pkalg", only in its debug output.
  verbose.log_level = "DEBUG2";
  ASSERT_TRUE(sshd->restart(verbose));
  auto s = session(key_profile("rsa"), platform::SecretText());
  disconnect_ssh_session(s);
  const std::string log = log_with("Accepted publickey");
  EXPECT_TRUE(std::regex_search(log, std::regex("pkalg rsa-sha2-(256|512)"))) << log;
  // The space after the name limits the match to plain ssh-rsa, so a longer algorithm name that
  // begins the same way does not count.
  EXPECT_EQ(log.find("pkalg ssh-rsa "), std::string::npos);
}

// ---- SFTP ------------------------------------------------------------------

TEST_F(SshSessions, RemoteRootFlags) {
  struct Case {
    const char* name;
    int mode;  // -1: missing
    bool exists, writable;
  };
  const Case cases[] = {{"missing", -1, false, false}, {"read-only", 0555, true, false}, {"open", 0755, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = sshd->remote_tree() / c.name;
    if (c.mode >= 0) {
      // create_directory is subject to the process umask, so the exact mode is set by a separate
      // chmod.
      fs::create_directory(root);
      ::chmod(root.c_str(), static_cast<mode_t>(c.mode));
    }
    auto [p, secret] = login();
    p.remote_root = root.string();
    // A missing or read-only root does not keep the session from opening. It shows in the two
    // flags, and the caller decides what to make of it.
    auto s = session(p, secret);
    EXPECT_EQ(s.root_exists(), c.exists);
    EXPECT_EQ(s.root_writable(), c.writable);
    disconnect_ssh_session(s);

    // Two verdicts are nested here: probe.ok() says that the check could be carried out, probe->ok
    // whether its outcome is good. For the missing folder the first is true and the second false,
    // while the stage is "ready" in both.
    auto probe = probe_ssh_connection(p, secret, true);
    ASSERT_TRUE(probe.ok()) << probe.message();
    EXPECT_EQ(probe->ok, c.exists);
    EXPECT_EQ(probe->stage, "ready");
    EXPECT_EQ(probe->message, c.exists ? "Connexion vérifiée." : "Le dossier distant est introuvable.");
    EXPECT_EQ(probe->server, "Système distant non détecté");
    EXPECT_EQ(probe->home, login_home());
  }
}

TEST_F(SshSessions, NoSftpSubsystemIsUnreachableAfterAuthentication) {
  ASSERT_TRUE(sshd->restart({test::SshdOptions::Sftp::none}));
  auto [p, secret] = login();
  auto r = connect_ssh_session(p, secret, true);
  ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
  const auto& f = std::get<SshConnectFailure>(r);
  // The text equals that of a refused TCP connection, but here it comes without a report, because
  // the host and the login had already passed.
  EXPECT_FALSE(f.is_report());
  EXPECT_EQ(f.text(), kUnreachable);
  // The trailing space lets the search match both "Accepted password" and "Accepted publickey",
  // since login() picks the method by the rights sshd runs with.
  EXPECT_NE(log_with("Accepted ").find("Accepted "), std::string::npos);
}

std::vector<std::uint64_t> tap_reads(const std::string& log) {
  std::vector<std::uint64_t> reads;
  std::istringstream in(log);
  std::string word;
  std::uint64_t n = 0;
  // Takes the log as pairs of a word and a number and keeps the numbers that follow "read": "read
  // 65536 read 10" gives 65536 and 10. Parsing ends at the first pair that does not fit, and later
  // entries are then not seen.
  while (in >> word >> n)
    if (word == "read") reads.push_back(n);
  return reads;
}

TEST_F(SshSessions, ReadsStayWithinTheServersReadLimit) {
  struct Case {
    const char* max_read;
    std::uint64_t largest;
  };
  // With 65536 the client has to adopt the server's limit. With 0 it is expected to use its own
  // kSftpReadLength.
  for (const auto& c : {Case{"65536", 65536}, Case{"0", kSftpReadLength}}) {
    SCOPED_TRACE(c.max_read);
    ASSERT_TRUE(sshd->restart({test::SshdOptions::Sftp::tap, {"--max-read", c.max_read}}));
    // The file has 1,048,576 bytes and the read below allows twice that, so the limit cannot cut
    // it and `longer` must stay false. At 65536 bytes a read it takes at least 16 reads.
    const std::string path = remote_file("mib.bin", 1 << 20);
    auto [p, secret] = login();
    auto s = session(p, secret);
    EXPECT_EQ(sftp_read_length(s), c.largest);
    auto read = sftp_read_file(s, path, 2 << 20);
    // Closed before the assertions, because a failing ASSERT returns from the test at once and
    // would skip the disconnect.
    disconnect_ssh_session(s);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read->data, test::read_file(path));
    EXPECT_FALSE(read->longer);
    const auto reads = tap_reads(sshd->tap_log_text());
    ASSERT_FALSE(reads.empty());
    // Equality checks both directions: no read exceeds the limit, and at least one makes full use
    // of it.
    EXPECT_EQ(*std::max_element(reads.begin(), reads.end()), c.largest);
  }
}

TEST_F(SshSessions, ReadFileStopsAtItsLimit) {
  ASSERT_TRUE(sshd->restart({test::SshdOptions::Sftp::tap, {}}));
  const std::string path = remote_file("big.bin", 300'000);
  const std::string whole = test::read_file(path);
  auto [p, secret] = login();
  auto s = session(p, secret);
  struct Case {
    std::uint64_t limit;
    std::size_t size;
    bool longer;
  };
  // The limits lie below, at and above the file's 300,000 bytes, and at zero. A limit equal to the
  // size must give all the data with `longer` false, while a limit of 0 gives no data but still
  // says that the file goes on.
  for (const auto& c : {Case{262'145, 262'145, true}, Case{300'000, 300'000, false}, Case{1'000'000, 300'000, false},
                        Case{0, 0, true}}) {
    SCOPED_TRACE(c.limit);
    // The tap log grows across the cases, so the sum below starts at the first read of this one.
    const auto before = tap_reads(sshd->tap_log_text()).size();
    auto read = sftp_read_file(s, path, c.limit);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read->data, whole.substr(0, c.size));
    EXPECT_EQ(read->longer, c.longer);
    // Never more asked for in all than the limit.
    const auto reads = tap_reads(sshd->tap_log_text());
    // Adds up the lengths requested, not the bytes received. At a limit of 300,000 this rules out
    // asking for one extra byte to find out whether the file goes on.
    std::uint64_t asked = 0;
    for (std::size_t i = before; i < reads.size(); ++i) asked += reads[i];
    EXPECT_LE(asked, c.limit);
  }
  // A missing file is an error, and the session goes on.
  EXPECT_FALSE(sftp_read_file(s, (sshd->remote_tree() / "absent").string(), 10).ok());
  auto again = sftp_read_file(s, path, 10);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->data, whole.substr(0, 10));
  disconnect_ssh_session(s);
}

TEST_F(SshSessions, ListsAFolder) {
  fs::create_directory(sshd->remote_tree() / "sub");
  remote_file("a.txt", 5);
  auto [p, secret] = login();
  auto s = session(p, secret);
  auto entries = sftp_list_directory(s, sshd->remote_tree().string());
  ASSERT_TRUE(entries.ok()) << entries.message();
  // The map makes the server's order irrelevant, and comparing it whole fails on surplus names
  // too, so "." and ".." must not be in the listing.
  std::map<std::string, bool> seen;
  for (const auto& e : *entries) seen[e.name] = e.is_directory;
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"a.txt", false}, {"sub", true}}));
  EXPECT_FALSE(sftp_list_directory(s, (sshd->remote_tree() / "absent").string()).ok());
  disconnect_ssh_session(s);
}

// ---- Local-only mode and stops ---------------------------------------------

TEST_F(SshSessions, LocalOnlyModeRefusesBeforeAnyConnection) {
  ASSERT_TRUE(privacy_set(true).ok());
  const int before = count(sshd->log_text(), "Connection from");
  auto r = connect_ssh_session(profile(), password(), true);
  ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
  EXPECT_EQ(std::get<SshConnectFailure>(r).text(), "Mode local uniquement : SSH est interdit.");
  // sshd logs from another process, so an unwanted connection could show up late. The pause gives
  // its line time to appear before the count is taken as unchanged.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(sshd->log_text(), "Connection from"), before);
  ASSERT_TRUE(privacy_set(false).ok());
  // Off again, the same call reaches the server.
  auto again = connect_ssh_session(profile(), password(), false);
  ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(again));
  EXPECT_TRUE(std::get<SshConnectFailure>(again).is_report());
  EXPECT_GT(count(log_with("Connection from"), "Connection from"), before);
}

// A stop check whose flag a thread raises once start() has waited `after`;
// the time it did.
struct LateStop {
  void start(std::chrono::milliseconds after) {
    thread = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      // Set before the flag is raised. A thread that has seen the flag as true can therefore read
      // the time without a lock.
      at = Clock::now();
      *flag = true;
    });
  }
  // Raised once `ready` holds (bounded: 30 s).
  void start_when(std::function<bool()> ready) {
    // The flag goes up even if `ready` did not hold within the bound, so the blocked call still
    // ends and the test's own checks show what was missing.
    thread = std::thread([this, ready = std::move(ready)] {
      (void)test::eventually(ready, 30s);
      at = Clock::now();
      *flag = true;
    });
  }
  // The thread uses this object and must end before it does, and destroying a std::thread that is
  // still joinable terminates the program. Leaving the scope therefore waits for the rest of the
  // delay, even if the call under test ended earlier.
  ~LateStop() {
    if (thread.joinable()) thread.join();
  }
  std::function<bool()> check() const {
    // Captures the shared flag and not the object, so a copy of the check kept in some options
    // stays valid after the LateStop is gone.
    return [f = flag] { return f->load(); };
  }
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point at{};
  std::thread thread;
};

TEST_F(SshSessions, StopEndsAConnectAndAnSftpWaitPromptly) {
  {
    SilentListener silent;
    auto p = profile();
    p.port = silent.port();
    LateStop stop;
    SshConnectOptions options;
    options.connect_deadline = 600s;  // only the stop ends it
    options.stop = stop.check();
    // Started before the connect, which blocks this thread until the stop arrives.
    stop.start(300ms);
    auto r = connect_ssh_session(p, password(), true, options);
    const auto ended = Clock::now();
    ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
    EXPECT_FALSE(std::get<SshConnectFailure>(r).is_report());
    // Measured from the moment the flag went up, so the 300 ms delay is not part of the time
    // allowed.
    EXPECT_LT(ended - stop.at, 30s);
  }
  ASSERT_TRUE(sshd->restart({test::SshdOptions::Sftp::tap, {"--hold-reads"}}));
  const std::string path = remote_file("held.bin", 4096);
  LateStop stop;
  SshConnectOptions options;
  options.stop = stop.check();
  auto [p, secret] = login();
  // The stop check is handed over at connect time and still has to work for the later read, so the
  // session must keep its options.
  auto s = session(p, secret, options);
  // Raised once the server holds the read, before its 45 s inactivity limit.
  stop.start_when([&] { return sshd->tap_log_text().find("read 4096") != std::string::npos; });
  auto read = sftp_read_file(s, path, 4096);
  const auto ended = Clock::now();
  EXPECT_FALSE(read.ok());
  EXPECT_LT(ended - stop.at, 30s);
  disconnect_ssh_session(s);
  // Even after a cancelled read the session must still be able to send its orderly disconnect.
  const std::string log = log_with(":11:");
  EXPECT_TRUE(std::regex_search(log, std::regex("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:11:"))) << log;
  EXPECT_NE(sshd->tap_log_text().find("read 4096"), std::string::npos);
}

// A resolver that never answers holds the connect only to its deadline, or
// to a stop; the lookup left behind ends on its own once it answers.
TEST_F(SshSessions, AResolverThatDoesNotAnswerEndsAtTheDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Declared before release_at_end and so destroyed after it. The destructor of a std::async
  // future waits for its task, so on an early return the resolver has to be released first, or a
  // connect stuck in it would block the test for good.
  std::future<SshConnectResult> timed, cancelled;
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release_at_end{release};
  std::atomic<int> asked{0};
  SshConnectOptions hung;
  hung.connect_deadline = 400ms;
  // Holds its own copy of the shared future, because a lookup left behind may wake after the
  // test's locals are gone. `asked` is captured by reference but touched only before the wait.
  hung.resolver = [released, &asked](const char*, const char*, const addrinfo*, addrinfo**) {
    ++asked;
    released.wait();
    return EAI_NONAME;
  };
  LateStop stop;
  SshConnectOptions stopped = hung;
  stopped.connect_deadline = 600s;
  stopped.stop = stop.check();
  auto connect = [&](const SshConnectOptions& options) {
    // The options are copied into the task. The explicit async policy gives it a thread of its
    // own; a deferred task would not start, and wait_for would never report it ready.
    return std::async(std::launch::async, [&, options] { return connect_ssh_session(profile(), password(), true, options); });
  };
  timed = connect(hung);
  // Turns a connect that waits for the resolver into a failed assertion after 60 seconds, where a
  // bare get() would hang.
  ASSERT_EQ(timed.wait_for(60s), std::future_status::ready) << "the connect waited for the resolver";
  SshConnectResult r = timed.get();
  ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
  ASSERT_TRUE(std::get<SshConnectFailure>(r).is_report());
  EXPECT_EQ(std::get<SshConnectFailure>(r).report().stage, "timeout");
  EXPECT_EQ(std::get<SshConnectFailure>(r).report().message, "Délai dépassé.");

  stop.start(300ms);
  cancelled = connect(stopped);
  ASSERT_EQ(cancelled.wait_for(60s), std::future_status::ready) << "the stop waited for the resolver";
  r = cancelled.get();
  ASSERT_TRUE(std::holds_alternative<SshConnectFailure>(r));
  EXPECT_EQ(std::get<SshConnectFailure>(r).text(), "Opération annulée.");
  // One lookup for each connect, so both really were waiting in the resolver when they ended.
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(SshSessions, KeepAlivesHoldAQuietWaitAndSilenceEndsIt) {
  ASSERT_TRUE(sshd->restart({test::SshdOptions::Sftp::tap, {"--hold-reads"}}));
  const std::string path = remote_file("quiet.bin", 4096);
  struct Case {
    const char* what;
    std::chrono::milliseconds keepalive;
    bool stopped;  // else cut by the inactivity limit
  };
  // A 200 ms interval fits about 15 keep-alives into the 3 s inactivity limit, and the stop at 6 s
  // comes after twice that limit, so the read lasts that long only if the answers count as
  // activity. At 1 h none is sent during the wait.
  for (const auto& c : {Case{"keep-alives", 200ms, true}, Case{"none", 1h, false}}) {
    // Without keep-alives only the inactivity limit can end the read: the
    // stop comes far later.
    const auto stop_after = c.stopped ? 6s : 60s;
    SCOPED_TRACE(c.what);
    LateStop stop;
    auto [p, secret] = login();
    auto s = session(p, secret);
    // Short limits for the wait alone, the login having had the usual ones;
    // wide enough that a loaded runner still answers within them.
    auto& options = s.state().options;
    options.inactivity_limit = 3s;
    options.keepalive_interval = c.keepalive;
    options.stop = stop.check();
    stop.start(stop_after);
    const auto start = Clock::now();
    auto read = sftp_read_file(s, path, 4096);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(read.ok());
    if (c.stopped) {
      // The server's answers to the keep-alives were traffic: only the stop ended it.
      EXPECT_GE(took, 5900ms);
      EXPECT_NE(read.message(), kUnreachable);
    } else {
      EXPECT_LT(took, 30s);
      EXPECT_GE(took, 2900ms);
      // Silence is reported as an unreachable server, while the stop above must give some other
      // message.
      EXPECT_EQ(read.message(), kUnreachable);
    }
    disconnect_ssh_session(s);
  }
  EXPECT_NE(sshd->log_text().find("keepalive@openssh.com"), std::string::npos);
}

// A failed lookup clears the connected mark and has its own error replaced by the authentication
// text. A successful one passes through with the secret and the mark untouched.
TEST_F(SshSessions, SecretLookupFailureMarksTheProfileDisconnected) {
  set_ssh_connected("ssh-1", true);
  auto r = ssh_auth_error_disconnect(Result<platform::SecretText>(fail("ssh.secret")), "ssh-1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), kAuthFailed);
  EXPECT_FALSE(ssh_profile_connected("ssh-1"));
  set_ssh_connected("ssh-1", true);
  auto kept = ssh_auth_error_disconnect(platform::SecretText("s"), "ssh-1");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->view(), "s");
  EXPECT_TRUE(ssh_profile_connected("ssh-1"));
}

}  // namespace
}  // namespace mvd
