// Confirmed administration changes against a real sshd and the real sudo,
// with stub programs (apt-get, dpkg, systemctl, ufw, cat) first on the
// session's PATH and on sudo's secure path. Each stub records how it was
// started: its arguments, uid, parent, the bytes waiting on its stdin and
// whether any process command line holds the sudo password. Runs inside
// with-secret-service, where the profile's password and remembered sudo
// passwords live.
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/privacy.hpp"
#include "platform/credential_store.hpp"
#include "remote/admin/admin_runner.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_fixture/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The workspace is the id behind "ssh:". Both must change together, and ThroughTheCommand spells
// them out once more in its JSON.
constexpr const char* kId = "adm-1";
constexpr const char* kWorkspace = "ssh:adm-1";

// A file that does not exist reads as empty text, so a probe or log that no stub has written yet
// can be searched like any other.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces what the file held. The stream is a temporary and is closed before the permissions
// change. Everyone may read and write the file, because stubs run as root under sudo and also as
// the login user.
void spit(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
}
// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Confirmed from the start, since an unconfirmed body is refused before any connection. The
// refusal table clears the flag where it tests that.
ApplyBody body_of(std::string action, std::vector<std::string> packages = {}, std::string service = {}) {
  ApplyBody b;
  b.action = std::move(action);
  b.packages = std::move(packages);
  b.service_name = std::move(service);
  b.confirmed = true;
  return b;
}
ApplyBody port_body(std::uint16_t port) {
  ApplyBody b = body_of("open_port");
  b.port = port;
  b.protocol = "tcp";
  return b;
}
// Without remember the password is held by the process alone; with it, it also goes to the
// credential store. The body is taken by value, so a body shared by several runs stays without a
// password.
ApplyBody with_password(ApplyBody b, std::string password, bool remember = false) {
  b.sudo_password = platform::SecretText(std::move(password));
  b.remember_sudo = remember;
  return b;
}

// The tests and the stubs talk through files in the state directory. Some hold the pretended
// server's state: svc-NAME, installed, rules, os-release. Others are switches whose presence
// changes a stub: leak, sleep, cat-sleep, ufw-fail. The probe file collects what the stubs saw. A
// test sets these files before a run and reads them after it.
class AdminRunner : public test::SshdFixture {
 protected:
  void SetUp() override {
    test::SshdFixture::SetUp();
    // A skip or a fatal failure in the base leaves only the base's own function, so it has to be
    // checked here before sshd is used.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!sshd->privileged()) GTEST_SKIP() << "needs the fixture's users and sudoers (root)";
    state = sshd->stub_dir().parent_path() / "admin-state";
    fs::create_directories(state);
    // The login user's stubs create files here as well, so the directory is open to everyone.
    fs::permissions(state, fs::perms::all);
    ASSERT_TRUE(sshd->install_test_sudoers());
    // The probe takes its search pattern from this file. If it were missing, grep would find
    // nothing and pw=0 would hold without proving anything.
    spit(state / "pw", sshd->password());
    spit(state / "os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=\"Debian\"\nID=\"debian\"\n");
    // The file's existence makes nginx a known unit and its content is the unit's state, so a test
    // can tell from it whether a restart got through.
    spit(state / "svc-nginx", "inactive\n");
    write_stubs();
    // Set before anything is saved, so that profiles and privacy settings go to the scratch
    // directory. The mvd-ipc processes inherit the same places.
    env.set("MVD_DATA_DIR", (scratch / "data").string())
        .set("MVD_SSH_PROFILES", (scratch / "ssh-profiles.json").string())
        .set("MVD_PRIVACY_FILE", (scratch / "privacy.json").string());
    ASSERT_TRUE(save_ssh_profiles(scratch / "ssh-profiles.json", {profile()}).ok());
    ASSERT_TRUE(save_profile_secret(kId, platform::SecretText(sshd->password())).ok());
    // A run needs this mark: without it the workspace is refused as disconnected before any login.
    set_ssh_connected(kId, true);
  }
  // Also runs after a skipped or failed SetUp, so it must cope with nothing having been saved. The
  // secrets and the mark are not in the scratch directory and would otherwise reach the next test,
  // which uses the same id.
  void TearDown() override {
    forget_sudo_secret(kId);
    forget_ssh_connected(kId);
    delete_profile_secret(kId);
  }

  // The fixture's host key is already trusted here, so a login has no unknown key to settle. Tests
  // for other users copy this profile and change the user and the kind of login.
  SshProfile profile() const {
    SshProfile p;
    p.id = kId;
    p.name = "Fixture";
    p.host = "127.0.0.1";
    p.port = sshd->port();
    p.username = sshd->password_user();
    p.auth = "password";
    p.remote_root = sshd->remote_tree().string();
    p.trusted_fingerprint = sshd->host_fingerprint();
    return p;
  }

  void write_stubs() const {
    // The path goes into the stubs without quotes, so it must not contain blanks. In the probe, dd
    // takes what waits on stdin without blocking, so stdin=0 means nothing was left over for the
    // program. grep reads the password from a file, which keeps it out of grep's own command line.
    // /bin/cat is spelled out because plain cat is a stub as well.
    const std::string s = state.string();
    // How the stub was started, beside the fixture's own record.
    const std::string probe = "echo \"$(basename \"$0\") uid=$(id -u) parent=$(/bin/cat /proc/$PPID/comm) stdin=$(dd "
                              "iflag=nonblock bs=4096 count=1 2>/dev/null | wc -c) pw=$(grep -lsF -f " +
                              s + "/pw /proc/[0-9]*/cmdline | wc -l)\" >> " + s + "/probe\n";
    // The shift drops "install --yes --", leaving the package names. They go one per line into the
    // file that the dpkg stub reads, so a package shows as installed only after this stub has run.
    sshd->write_stub("apt-get", probe +
                                    "case \"$1\" in\n"
                                    "  update) echo 'Reading package lists...';;\n"
                                    "  install) shift 3; for n in \"$@\"; do echo \"$n\" >> " +
                                    s + "/installed; done;;\n  *) exit 100;;\nesac");
    // The whole line must match, so an installed git-lfs would not count as git.
    sshd->write_stub("dpkg", probe + "if [ \"$1\" = -s ] && grep -qx \"$2\" " + s +
                                 "/installed 2>/dev/null; then echo \"Package: $2\"; echo 'Status: install ok "
                                 "installed'; exit 0; fi\n"
                                 "echo \"dpkg-query: package '$2' is not installed\" >&2; exit 1");
    // The loop leaves the last argument in n, which is the service name whatever options come
    // before it. show and is-active answer from the svc file, and start or restart writes "active"
    // into it. A check after the change therefore sees what really happened, and an unknown unit
    // ends with status 5. The sleep switch delays start and restart but not the lookup.
    sshd->write_stub("systemctl", probe + "for a; do n=$a; done\n[ -f " + s + "/leak ] && /bin/cat " + s +
                                      "/pw\n"
                                      "case \"$1\" in\n"
                                      "  show) if [ -f " +
                                      s + "/svc-$n ]; then echo loaded; else echo not-found; fi;;\n" +
                                      "  start|restart) [ -f " + s + "/sleep ] && sleep $(/bin/cat " + s +
                                      "/sleep); [ -f " + s + "/svc-$n ] || { echo \"Unit $n.service not found.\" >&2; "
                                      "exit 5; }; echo active > " +
                                      s + "/svc-$n;;\n  is-active) /bin/cat " + s +
                                      "/svc-$n 2>/dev/null || echo inactive;;\n  *) exit 1;;\nesac");
    // status prints the header and then the rules file; allow adds a line to that file. With
    // ufw-fail the allow ends with status 1 and leaves the rules as they were, so a later status
    // shows no new line.
    sshd->write_stub("ufw", probe + "case \"$1\" in\n"
                                    "  status) echo 'Status: active'; echo; echo 'To                         Action      "
                                    "From'; echo '--                         ------      ----'; /bin/cat " +
                                    s + "/rules 2>/dev/null;;\n  allow) if [ -f " + s +
                                    "/ufw-fail ]; then echo 'ERROR: could not add rule' >&2; exit 1; fi; echo \"$2 "
                                    "ALLOW Anywhere\" >> " +
                                    s + "/rules; echo 'Rule added';;\n  *) exit 1;;\nesac");
    // Only /etc/os-release is replaced; other calls go to the real cat. With cat-sleep the answer
    // comes after 9 s, and the distribution table expects the run to be refused by then.
    sshd->write_stub("cat", "if [ \"$1\" = /etc/os-release ]; then [ -f " + s + "/cat-sleep ] && sleep 9; exec /bin/cat " +
                                s + "/os-release; fi\nexec /bin/cat \"$@\"");
  }

  // The remembered sudo password in the store, if any.
  static std::optional<std::string> stored_sudo() {
    auto read = platform::credential_read(kSshSecretService, sudo_secret_account(kId));
    if (!read.ok() || !read->has_value()) return std::nullopt;
    return std::string((*read)->view());
  }

  std::string stub_log() const { return slurp(sshd->stub_log()); }
  std::string probe() const { return slurp(state / "probe"); }
  // Counts password logins. A login with a key is logged as "Accepted publickey", so the test of
  // the user without sudo counts those itself.
  int sessions() const { return count_of(sshd->log_text(), "Accepted password"); }

  test::TempDir scratch;
  test::ScopedEnv env;
  fs::path state;
};

TEST_F(AdminRunner, InstallThroughSudoWithThePasswordOnlyOnItsInput) {
  // Nothing is known yet, so the run has to log in once to learn that sudo asks for a password. It
  // then stops, before any second session.
  auto refused = run_admin_mutation(kWorkspace, body_of("install_packages", {"git"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Autorisation sudo requise");
  EXPECT_EQ(refused.error().code, "ssh.admin.sudo_needed");
  EXPECT_EQ(sessions(), 1) << sshd->log_text();

  auto done = run_admin_mutation(kWorkspace, with_password(body_of("install_packages", {"git"}), sshd->password()));
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(done->status, RemoteActionStatus::success) << done->excerpt;
  EXPECT_EQ(done->summary, "Vérifié");
  EXPECT_EQ(done->installed, std::vector<std::string>{"git"});
  EXPECT_EQ(done->arguments, std::vector<std::string>{"git"});
  EXPECT_TRUE(done->verified);
  const std::string log = stub_log();
  // Root under sudo, the C locale kept through sudo's environment reset.
  EXPECT_NE(log.find(R"({"argv":["apt-get","install","--yes","--","git"],"uid":0,"LC_ALL":"C",)"
                     R"("DEBIAN_FRONTEND":"noninteractive"})"),
            std::string::npos)
      << log;
  // Started by sudo as root, with no input left over and no process showing the password among its
  // arguments: sudo took the whole password from its own input.
  EXPECT_NE(probe().find("apt-get uid=0 parent=sudo stdin=0 pw=0"), std::string::npos) << probe();
  const std::string answer = admin_apply_result_to_json(*done);
  EXPECT_EQ(answer.find(sshd->password()), std::string::npos);

  // Not remembered: kept for this process, so the next change needs no
  // password; forgotten, it is asked again.
  auto again = run_admin_mutation(kWorkspace, body_of("restart_service", {}, "nginx"));
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->summary, "Vérifié") << again->excerpt;
  EXPECT_EQ(stored_sudo(), std::nullopt);
  remote_admin_forget_sudo(kWorkspace);
  // The same request succeeded just before without a password, so the refusal can only come from
  // the forgetting.
  auto asked = run_admin_mutation(kWorkspace, body_of("restart_service", {}, "nginx"));
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.message(), "Autorisation sudo requise");
}

TEST_F(AdminRunner, ARememberedPasswordIsStoredAndATypedOneWins) {
  auto done =
      run_admin_mutation(kWorkspace, with_password(body_of("restart_service", {}, "nginx"), sshd->password(), true));
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(done->summary, "Vérifié") << done->excerpt;
  EXPECT_EQ(stored_sudo(), sshd->password());
  // A typed wrong password is used instead of the stored right one.
  auto typed = run_admin_mutation(kWorkspace, with_password(body_of("restart_service", {}, "nginx"), "faux-mot"));
  // A password that sudo refuses is a finished run with the status permission_denied. A missing
  // password, in contrast, is an error without a result.
  ASSERT_TRUE(typed.ok()) << typed.message();
  EXPECT_EQ(typed->status, RemoteActionStatus::permission_denied) << typed->excerpt;
}

// The wrong password is forgotten wherever it was kept, so the next change
// asks again instead of failing the same way.
TEST_F(AdminRunner, ARefusedPasswordIsForgotten) {
  struct Case {
    const char* name;
    ApplyBody body;
    bool remember;
  };
  // The password is refused at different points: a restart first looks the service up under sudo,
  // while the install is itself the first sudo command. The cases also differ in where the
  // password was kept.
  const Case cases[] = {
      {"lookup of a restart, remembered", body_of("restart_service", {}, "nginx"), true},
      {"install, kept for the session", body_of("install_packages", {"git"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_admin_mutation(kWorkspace, with_password(c.body, "mauvais-mot", c.remember));
    ASSERT_TRUE(run.ok()) << run.message();
    EXPECT_EQ(run->status, RemoteActionStatus::permission_denied) << run->excerpt;
    EXPECT_EQ(run->summary, "Accès refusé");
    EXPECT_EQ(stored_sudo(), std::nullopt);
    // The store was checked just above; this also covers the copy held by the process.
    EXPECT_EQ(load_sudo_secret(kId).has_value(), false);
    auto next = run_admin_mutation(kWorkspace, c.body);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.message(), "Autorisation sudo requise");
  }
  // Still the text from SetUp, so no refused run reached the restart.
  EXPECT_EQ(slurp(state / "svc-nginx"), "inactive\n");
}

TEST_F(AdminRunner, ServiceOutcomes) {
  const std::string pw = sshd->password();
  // There is no svc-foo file, so the lookup answers not-found. The restart and the check after it
  // are sent all the same, as the log below shows, and the summary names the missing service.
  auto missing = run_admin_mutation(kWorkspace, with_password(body_of("restart_service", {}, "foo"), pw));
  ASSERT_TRUE(missing.ok()) << missing.message();
  EXPECT_EQ(missing->status, RemoteActionStatus::failed);
  EXPECT_EQ(missing->summary, "Ce service est introuvable");
  const std::string log = stub_log();
  for (const char* argv : {R"(["systemctl","show","-p","LoadState","--value","--","foo"])",
                           R"(["systemctl","restart","--","foo"])", R"(["systemctl","is-active","--","foo"])"})
    EXPECT_NE(log.find(argv), std::string::npos) << argv << log;

  // What the server prints never shows the password.
  spit(state / "leak", "");
  // No password is given here, because the process still holds the one from the first run.
  auto leaked = run_admin_mutation(kWorkspace, body_of("restart_service", {}, "nginx"));
  ASSERT_TRUE(leaked.ok()) << leaked.message();
  EXPECT_EQ(leaked->excerpt.find(pw), std::string::npos);
  EXPECT_NE(leaked->excerpt.find("\u2022\u2022\u2022\u2022"), std::string::npos) << leaked->excerpt;
  // Removed before the next run, or each systemctl call would go on printing the password.
  fs::remove(state / "leak");

  spit(state / "sleep", "25");
  // Taken before the slow run and compared after it: a change that timed out is not followed by
  // the is-active check.
  const auto before = count_of(stub_log(), "is-active");
  auto slow = run_admin_mutation(kWorkspace, body_of("restart_service", {}, "nginx"));
  ASSERT_TRUE(slow.ok()) << slow.message();
  EXPECT_EQ(slow->status, RemoteActionStatus::timeout);
  EXPECT_EQ(slow->summary, "Délai dépassé.");
  EXPECT_EQ(count_of(stub_log(), "is-active"), before);
}

TEST_F(AdminRunner, TheDistributionDecidesBeforeAnyChange) {
  struct Case {
    const char* os_release;
    bool slow_cat;
    bool runs;
  };
  // The capital in Debian and the ID_LIKE of a derived system do not count. The third case names a
  // certified system, but its answer comes too late to be used. In the last one the first ID line
  // wins, with its carriage return dropped.
  const Case cases[] = {
      {"ID=Debian\n", false, false},
      {"ID=linuxmint\nID_LIKE=debian\n", false, false},
      {"ID=\"debian\"\n", true, false},
      {"NAME=Ubuntu\nID=ubuntu\r\nID=fedora\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os_release);
    spit(state / "os-release", c.os_release);
    if (c.slow_cat) spit(state / "cat-sleep", "");
    else fs::remove(state / "cat-sleep");
    const int before = sessions();
    auto run = run_admin_mutation(kWorkspace, with_password(body_of("refresh_packages"), sshd->password()));
    if (c.runs) {
      ASSERT_TRUE(run.ok()) << run.message();
      // One session for the preflight and one for the change. A refused distribution costs the
      // first one only.
      EXPECT_EQ(sessions(), before + 2);
    } else {
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.message(), "Action d\u2019administration non certifi\u00e9e pour cette distribution");
      EXPECT_EQ(sessions(), before + 1);
    }
  }
  // Over the four cases the index was refreshed once, for the ubuntu case.
  EXPECT_EQ(count_of(stub_log(), R"("argv":["apt-get","update"])"), 1) << stub_log();
}

TEST_F(AdminRunner, FirewallFacts) {
  const std::string pw = sshd->password();
  // Any answer of firewall-cmd means another firewall owns the rules.
  sshd->write_stub("firewall-cmd", "echo 'not running' >&2; exit 252");
  auto other = run_admin_mutation(kWorkspace, with_password(port_body(8080), pw));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.message(), "Un autre pare-feu est actif. Aucune r\u00e8gle n\u2019a \u00e9t\u00e9 chang\u00e9e.");
  // From here on the preflight must find no firewall-cmd, which needs a machine that has none of
  // its own.
  fs::remove(sshd->stub_dir() / "firewall-cmd");

  // The verification reads the rule's own line: another port's ALLOW does
  // not verify a refused rule.
  spit(state / "ufw-fail", "");
  spit(state / "rules", "8080/tcp                   DENY        Anywhere\n22/tcp                     ALLOW       Anywhere\n");
  auto refused = run_admin_mutation(kWorkspace, with_password(port_body(8080), pw));
  ASSERT_TRUE(refused.ok()) << refused.message();
  EXPECT_EQ(refused->status, RemoteActionStatus::failed);
  EXPECT_EQ(refused->summary, "L\u2019action a \u00e9chou\u00e9");
  EXPECT_FALSE(refused->verified);
  fs::remove(state / "ufw-fail");
  // The DENY line is still in the rules. The stub adds an ALLOW line for the requested port behind
  // it, and that is enough for the check to succeed.
  auto opened = run_admin_mutation(kWorkspace, port_body(8080));
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(opened->status, RemoteActionStatus::success) << opened->excerpt;

  // With the stub gone the ufw line of the preflight finds no program. The run then ends as an
  // error, not as a failed change.
  fs::remove(sshd->stub_dir() / "ufw");
  auto none = run_admin_mutation(kWorkspace, port_body(8081));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "UFW n\u2019est pas disponible");
}

// Through mvd-ipc, connected first in the same process: a remembered
// password serves a later process; local-only mode refuses the change and
// leaves the connected mark.
TEST_F(AdminRunner, ThroughTheCommand) {
  const std::string connect = R"({"id":1,"cmd":"ssh_connect","args":{"id":"adm-1"}})";
  // The password is pasted into the JSON as it is, so it must hold no quote or backslash. The
  // three closing braces end the body, the args and the request. An empty password leaves out both
  // sudo fields.
  auto apply = [](const std::string& password) {
    std::string body = R"({"action":"restart_service","service_name":"nginx","confirmed":true)";
    if (!password.empty()) body += R"(,"sudo_password":")" + password + R"(","remember_sudo":true)";
    return R"({"id":2,"cmd":"remote_admin_apply","args":{"workspace":"ssh:adm-1","body":)" + body + "}}}";
  };
  {
    test::LineProcess tool({MVD_IPC_TOOL});
    ASSERT_NE(tool.ask(connect, 60000).value_or("").find(R"("ok":true)"), std::string::npos);
    const std::string answer = tool.ask(apply(sshd->password()), 120000).value_or("<no answer>");
    // The text stops before the accented letter of the summary, so it matches however that letter
    // is written in the JSON.
    EXPECT_NE(answer.find(R"("status":"success","summary":"V)"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(sshd->password()), std::string::npos);
  }
  EXPECT_EQ(stored_sudo(), sshd->password());
  {
    // A new process has no connected mark and holds no password. It must connect again, and can
    // take the sudo password only from the store.
    test::LineProcess tool({MVD_IPC_TOOL});
    ASSERT_NE(tool.ask(connect, 60000).value_or("").find(R"("ok":true)"), std::string::npos);
    const std::string answer = tool.ask(apply(""), 120000).value_or("<no answer>");
    EXPECT_NE(answer.find(R"("status":"success")"), std::string::npos) << answer;
    // Set from the test's process while the tool is running: the tool obeys it at its next
    // request, without a restart.
    ASSERT_TRUE(privacy_set(true).ok());
    EXPECT_EQ(tool.ask(apply(""), 120000).value_or("<no answer>"),
              R"({"id":2,"ok":false,"error":"Mode local uniquement : SSH est interdit."})");
    const std::string profiles =
        tool.ask(R"({"id":3,"cmd":"ssh_profiles","args":{}})", 60000).value_or("<no answer>");
    EXPECT_NE(profiles.find(R"("connected":true)"), std::string::npos) << profiles;
    ASSERT_TRUE(privacy_set(false).ok());
  }
}

// The sudo form follows what the preflight saw of the login user.
TEST_F(AdminRunner, TheSudoFormOfEachUser) {
  // Root logs in with the fixture's key.
  const fs::path keys = sshd->stub_dir().parent_path() / "authorized_keys";
  // Gives root the key user's list, so the same client key opens both logins.
  fs::copy_file(keys / test::kSshdKeyUser, keys / "root", fs::copy_options::overwrite_existing);
  struct Case {
    const char* user;
    const char* probe;  // how apt-get was started
    bool sudo_parent;
  };
  // The parent is left open for root, since it depends on how sshd starts the command; sudo_parent
  // then rules out sudo.
  const Case cases[] = {
      {test::kSshdKeyUser, "apt-get uid=0 parent=sudo stdin=0 pw=0", true},
      {"root", "apt-get uid=0 parent=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    SshProfile p = profile();
    p.username = c.user;
    p.auth = "key";
    p.key_path = sshd->client_key("ed25519").string();
    ASSERT_TRUE(save_ssh_profiles(scratch / "ssh-profiles.json", {p}).ok());
    // Without a stored login password the session can be opened by the key alone.
    delete_profile_secret(kId);
    // Emptied for each case. Otherwise root's checks could be met by the package and the records
    // the first user left behind.
    fs::remove(state / "probe");
    fs::remove(state / "installed");
    spit(sshd->stub_log(), "");
    // This is not a valid sudo password, but neither login needs one, so the install must succeed
    // without it being tried.
    auto run = run_admin_mutation(kWorkspace, with_password(body_of("install_packages", {"git"}), "tap\u00e9 pour rien"));
    ASSERT_TRUE(run.ok()) << run.message();
    EXPECT_EQ(run->status, RemoteActionStatus::success) << run->excerpt;
    const std::string seen = probe();
    EXPECT_NE(seen.find(c.probe), std::string::npos) << seen;
    EXPECT_EQ(seen.find("parent=sudo") != std::string::npos, c.sudo_parent) << seen;
    EXPECT_NE(stub_log().find(R"({"argv":["apt-get","install","--yes","--","git"],"uid":0,"LC_ALL":"C",)"),
              std::string::npos)
        << stub_log();
    // A password typed for a server that needs none is still kept.
    auto kept = load_sudo_secret(kId);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->view(), "tap\u00e9 pour rien");
    // Both cases use the same id, so the second must not find the first one's password.
    forget_sudo_secret(kId);
  }
}

// A login that cannot use sudo at all: the index refresh runs bare, as that
// user; every other change is refused after the preflight, without a
// second session and whatever password was typed.
TEST_F(AdminRunner, ALoginWithoutSudo) {
  const passwd* plain = ::getpwnam(test::kSshdPlainUser);
  ASSERT_NE(plain, nullptr);
  // With uid 0 the checks below would accept a command run as root, and the test would prove
  // nothing.
  ASSERT_NE(plain->pw_uid, 0u);
  SshProfile p = profile();
  p.username = sshd->plain_user();
  p.auth = "key";
  p.key_path = sshd->client_key("ed25519").string();
  ASSERT_TRUE(save_ssh_profiles(scratch / "ssh-profiles.json", {p}).ok());
  delete_profile_secret(kId);
  const std::string logins = "Accepted publickey for " + sshd->plain_user();

  auto refresh = run_admin_mutation(kWorkspace, body_of("refresh_packages"));
  ASSERT_TRUE(refresh.ok()) << refresh.message();
  EXPECT_EQ(refresh->status, RemoteActionStatus::success) << refresh->excerpt;
  EXPECT_EQ(refresh->summary, "V\u00e9rifi\u00e9");
  // One login for the preflight and one for the refresh itself.
  EXPECT_EQ(count_of(sshd->log_text(), logins), 2);
  const std::string log = stub_log();
  // The preflight did try sudo, so running bare follows from its answer and is not a fixed rule
  // for this action.
  EXPECT_NE(log.find(R"({"argv":["sudo","-n","true"],"uid":)" + std::to_string(plain->pw_uid)), std::string::npos)
      << log;
  EXPECT_NE(log.find(R"({"argv":["apt-get","update"],"uid":)" + std::to_string(plain->pw_uid) +
                     R"(,"LC_ALL":"C","DEBIAN_FRONTEND":"noninteractive"})"),
            std::string::npos)
      << log;
  EXPECT_NE(probe().find("apt-get uid=" + std::to_string(plain->pw_uid) + " "), std::string::npos) << probe();

  ApplyBody closing = port_body(8080);
  closing.action = "close_port";
  const ApplyBody refused[] = {
      body_of("install_packages", {"git"}),
      with_password(body_of("restart_service", {}, "nginx"), "tap\u00e9 pour rien"),
      body_of("enable_service", {}, "nginx"),
      port_body(8080),
      closing,
  };
  for (const ApplyBody& body : refused) {
    SCOPED_TRACE(body.action);
    const int before = count_of(sshd->log_text(), logins);
    auto run = run_admin_mutation(kWorkspace, body);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.message(), "Autorisation sudo requise");
    // Only the preflight logs in, whatever password came with the body.
    EXPECT_EQ(count_of(sshd->log_text(), logins), before + 1);
  }
  const std::string after = stub_log();
  // The refresh above left an apt-get update in the log, so the search is for the changing calls
  // and not for the program name. The texts are left open at the end to match any package, service
  // or port.
  for (const char* call : {R"(["apt-get","install")", R"(["systemctl")", R"(["ufw","allow")", R"(["ufw","delete")"})
    EXPECT_EQ(after.find(call), std::string::npos) << call << after;
  EXPECT_EQ(slurp(state / "svc-nginx"), "inactive\n");
}

// The run time shutting down: the run gives up with its session and
// changes nothing.
TEST_F(AdminRunner, GivesUpWhenStopped) {
  // The callback already says stop at the first check, although the password is right and the
  // service exists.
  auto run = run_admin_mutation(kWorkspace, with_password(body_of("restart_service", {}, "nginx"), sshd->password()),
                                [] { return true; });
  EXPECT_FALSE(run.ok());
  EXPECT_EQ(stub_log().find("systemctl"), std::string::npos) << stub_log();
  EXPECT_EQ(slurp(state / "svc-nginx"), "inactive\n");
}

// Refusals that end the run before any change: what the user typed never
// reaches a line, and the checks come before any connection.
TEST_F(AdminRunner, RefusalsBeforeAnyChange) {
  // sessions is the number of logins the refusal may cost: 0 for one decided on the request alone,
  // 1 for one that needs the preflight.
  struct Case {
    const char* name;
    std::string workspace;
    ApplyBody body;
    const char* text;
    int sessions;
  };
  ApplyBody unconfirmed = body_of("refresh_packages");
  unconfirmed.confirmed = false;
  const fs::path pwned = "/tmp/mvd-pwned";
  // A file left by an earlier run would look like a command that got through, so it is removed
  // first. If a shell ever read one of the two names below, touch would create it.
  fs::remove(pwned);
  // The local unconfirmed body has two reasons to be refused, and the text shows that the
  // confirmation is checked first. The names are refused with no login at all, though their
  // workspace is connected.
  const Case cases[] = {
      {"service with a shell tail", kWorkspace, body_of("restart_service", {}, "nginx;touch /tmp/mvd-pwned"),
       "Nom de service refus\u00e9", 0},
      {"package with a substitution", kWorkspace, body_of("install_packages", {"git$(touch /tmp/mvd-pwned)"}),
       "Nom de paquet refus\u00e9", 0},
      {"not confirmed, local", "/home/me/projet", unconfirmed, "Confirmation requise", 0},
      {"local folder", "/home/me/projet", body_of("refresh_packages"),
       "Inspection distante non disponible pour un workspace local", 0},
      {"not connected", "ssh:autre", body_of("refresh_packages"), "D\u00e9connect\u00e9", 0},
      // The password would stand inside the sudo prefix itself.
      {"one-letter password", kWorkspace, with_password(body_of("refresh_packages"), "x"),
       "Action distante non disponible dans cette version", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = sessions();
    auto run = run_admin_mutation(c.workspace, c.body);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.message(), c.text);
    EXPECT_EQ(sessions(), before + c.sessions);
  }
  EXPECT_FALSE(fs::exists(pwned));
  // Covers the last case too: it had its preflight session, but the refresh was never sent.
  EXPECT_EQ(stub_log().find("apt-get"), std::string::npos) << stub_log();
}

}  // namespace
}  // namespace mvd
