// The inspection against a real sshd with stub programs first on the
// session's PATH: the report of the real machine, the docker templates as
// docker receives them, the refusals and their effect on the connected
// mark, a hanging command, and the agent's tool with its arguments and
// cancel. Runs inside with-secret-service, where the profile's password is
// stored.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/privacy.hpp"
#include "app/task_control.hpp"
#include "records/json/parse.hpp"
#include "remote/admin/remote_inspection.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_fixture/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks the inspection in two settings: called directly in the test process, where the connected
// mark can be set and read, and through a new mvd-ipc, which starts with no mark. SetUp prepares
// everything a run depends on, namely the environment, the profile file, the secret, the mark and
// the stubs, and each test then alters what it studies. Expected values come either from commands
// run locally, since the server is this same machine, or from the fixed text the stubs print. The
// stub log shows which stubbed commands were started.
constexpr const char* kId = "insp-1";
// Has to stay "ssh:" followed by kId: runs are addressed by this text, while the mark and the
// secret are set and checked under kId.
constexpr const char* kWorkspace = "ssh:insp-1";

// Gives the expected value for a fact the inspection reads over ssh. Trailing newlines and spaces
// are cut, so "8\n" from nproc compares as "8".
std::string local_output(const std::vector<std::string>& argv) {
  const auto run = test::run_process(argv);
  std::string out = run.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class RemoteInspectionRun : public test::SshdFixture {
 protected:
  // The order matters: the base starts sshd, whose port, user and fingerprint go into the profile,
  // and the environment is redirected to the scratch folder before anything is saved.
  void SetUp() override {
    test::SshdFixture::SetUp();
    // A skip or fatal failure in the base's SetUp only returns from that function, so it has to be
    // checked here before sshd is used.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!sshd->privileged()) GTEST_SKIP() << "needs the fixture's password user (root)";
    env.set("MVD_DATA_DIR", (scratch / "data").string())
        .set("MVD_SSH_PROFILES", (scratch / "ssh-profiles.json").string())
        .set("MVD_PRIVACY_FILE", (scratch / "privacy.json").string());
    // The same path as MVD_SSH_PROFILES, so a run sees whatever list a test last saved here.
    ASSERT_TRUE(save_ssh_profiles(scratch / "ssh-profiles.json", {profile()}).ok());
    ASSERT_TRUE(save_profile_secret(kId, platform::SecretText(sshd->password())).ok());
    // The mark is set by hand instead of by connecting; it lives in this process only, which is
    // why a separate mvd-ipc does not see it.
    set_ssh_connected(kId, true);
    write_stubs();
  }
  // gtest calls this after a skipped or failed SetUp too. The mark and the secret are held outside
  // the test object, so they have to be removed by id or the next test would start with them.
  void TearDown() override {
    forget_ssh_connected(kId);
    delete_profile_secret(kId);
  }

  // Built anew from the running sshd on each call, so after a restart it carries the new server's
  // port and fingerprint. A test that wants the old fingerprint must save it first.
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

  // Subcommands a stub does not list exit with 1, so the report can only take a systemd or docker
  // value from the calls answered here.
  void write_stubs() const {
    sshd->write_stub("systemctl",
                     "case \"$1\" in\n"
                     "  --version) echo 'systemd 252 (252.30-1~deb12u2)';;\n"
                     "  list-units) echo 'ssh.service loaded active running OpenBSD Secure Shell server'\n"
                     "    echo 'nginx.service loaded active running A high performance web server'\n"
                     "    echo 'docker.service loaded active running Docker Application Container Engine';;\n"
                     "  *) exit 1;;\n"
                     "esac");
    // `ps` insists on four arguments: ps, -a, --format and the template. The template contains two
    // spaces, so if the remote shell split it there would be six and the stub would fail.
    sshd->write_stub("docker",
                     "case \"$1\" in\n"
                     "  version) echo 24.0.7;;\n"
                     "  info) echo 24.0.7;;\n"
                     "  ps) [ \"$#\" -eq 4 ] || { echo 'too many arguments' >&2; exit 1; }\n"
                     "    echo 'web Up 2 hours nginx:1.25'; echo 'db Up 3 hours redis:7';;\n"
                     "  compose) echo v2.21.0;;\n"
                     "  *) exit 1;;\n"
                     "esac");
    // Written to stderr, as the real nginx does for its version; the report has to pick it up from
    // there.
    sshd->write_stub("nginx", "echo 'nginx version: nginx/1.22.1' >&2");
    // Two rule lines, for 22/tcp and 80/tcp, follow the status and the column titles; the report
    // test expects two summary entries.
    sshd->write_stub("ufw",
                     "printf 'Status: active\\n\\nTo                         Action      From\\n"
                     "22/tcp                     ALLOW       Anywhere\\n80/tcp                     ALLOW       "
                     "Anywhere\\n'");
  }

  // A log file that does not exist reads as an empty string.
  std::string stub_log() const {
    std::ifstream in(sshd->stub_log());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // One command through a fresh mvd-ipc in this environment; its answer.
  std::string ask(const std::string& workspace) {
    // The workspace is pasted into the JSON without escaping, so it must hold no quote or
    // backslash.
    test::LineProcess tool({MVD_IPC_TOOL});
    return tool.ask(R"({"id":1,"cmd":"inspect_remote_server","args":{"workspace":")" + workspace + "\"}}", 60000)
        .value_or("<no answer>");
  }
  static std::string error(const std::string& text) { return R"({"id":1,"ok":false,"error":")" + text + "\"}"; }

  test::TempDir scratch;
  test::ScopedEnv env;
};

TEST_F(RemoteInspectionRun, TheReportOfTheRealServer) {
  // The blanks around the id are deliberate: this entry point accepts them, whereas the agent's
  // tool refuses an id with a trailing blank.
  auto report = run_remote_inspection("  " + std::string(kWorkspace) + " ", nullptr);
  ASSERT_TRUE(report.ok()) << report.message();
  const RemoteInspection& r = *report;
  EXPECT_EQ(r.family, "linux");
  // uname prints system name, release and machine in that fixed order, so joining the three fields
  // with spaces must give the same line.
  EXPECT_EQ(r.os + " " + r.kernel + " " + r.architecture, local_output({"/usr/bin/uname", "-srm"}));
  // The distribution is only checked where the test machine is itself a Debian; elsewhere these
  // expectations are passed over.
  if (local_output({"/bin/sh", "-c", ". /etc/os-release; echo $ID"}) == "debian") {
    EXPECT_EQ(r.distribution, "Debian");
    EXPECT_TRUE(r.certified);
    EXPECT_EQ(r.distro_note, "");
  }
  EXPECT_EQ(r.cpu_cores, std::stoul(local_output({"/usr/bin/nproc"})));
  EXPECT_TRUE(r.memory_total.has_value());
  EXPECT_FALSE(r.disks.empty());
  EXPECT_EQ(r.username, sshd->password_user());
  EXPECT_EQ(r.uid, local_output({"/usr/bin/id", "-u", sshd->password_user()}));
  EXPECT_FALSE(r.hostname.empty());
  EXPECT_EQ(r.init_system, "systemd");
  // The unit suffix is dropped and the order of the listing kept: "ssh.service loaded active
  // running ..." becomes {"ssh", "running"}.
  EXPECT_EQ(r.services, (std::vector<ServiceEntry>{{"ssh", "running"}, {"nginx", "running"}, {"docker", "running"}}));
  EXPECT_EQ(r.docker, (DockerEntry{ComponentStatus::available, true, "24.0.7", true, true, "v2.21.0",
                                   {"web Up 2 hours nginx:1.25", "db Up 3 hours redis:7"}}));
  ASSERT_EQ(r.proxies.size(), 3u);
  // The state "running" can only come from the nginx.service line of list-units, because the
  // systemctl stub fails on other queries.
  EXPECT_EQ(r.proxies[0],
            (ProxyEntry{"nginx", ComponentStatus::available, true, "nginx version: nginx/1.22.1", "running", "/etc/nginx"}));
  ASSERT_EQ(r.firewalls.size(), 3u);
  EXPECT_TRUE(r.firewalls[0].active);
  EXPECT_EQ(r.firewalls[0].summary.size(), 2u);
  EXPECT_FALSE(r.partial);
  EXPECT_FALSE(r.cancelled);
  // docker received the template as one argument.
  EXPECT_NE(stub_log().find(R"("argv":["docker","ps","-a","--format","{{.Names}} {{.Status}} {{.Image}}"])"),
            std::string::npos)
      << stub_log();
  EXPECT_NE(sshd->log_text().find("Accepted password"), std::string::npos);
  // A run that reached the server leaves the mark as it was.
  EXPECT_TRUE(ssh_profile_connected(kId));
}

TEST_F(RemoteInspectionRun, RefusalsThroughTheCommand) {
  struct Case {
    const char* workspace;
    const char* text;
  };
  // "ssh:" with nothing after it still counts as a remote workspace, so it is answered as
  // disconnected and not as local.
  const Case cases[] = {
      {"/home/me/projet", "Inspection distante non disponible pour un workspace local"},
      {"ssh:", "Déconnecté"},
      {"ssh:never-connected", "Déconnecté"},
      // A fresh process has no profile marked connected.
      {kWorkspace, "Déconnecté"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    EXPECT_EQ(ask(c.workspace), error(c.text));
  }
  // None of the cases got as far as logging in.
  EXPECT_EQ(sshd->log_text().find("Accepted password"), std::string::npos) << sshd->log_text();
}

// The steps share one profile and build on each other: a refusal that clears the mark forces the
// next step to set it again, and what a step broke is repaired before the following one.
TEST_F(RemoteInspectionRun, RefusalsAndTheConnectedMark) {
  // Removed from the file after connecting.
  ASSERT_TRUE(save_ssh_profiles(scratch / "ssh-profiles.json", {}).ok());
  EXPECT_EQ(run_remote_inspection(kWorkspace, nullptr).message(), "Déconnecté");
  EXPECT_FALSE(ssh_profile_connected(kId));
  ASSERT_TRUE(save_ssh_profiles(scratch / "ssh-profiles.json", {profile()}).ok());
  // Putting the profile back in the file must not bring its mark back.
  const auto views = ssh_profiles_command();
  ASSERT_TRUE(views.ok()) << views.message();
  for (const SshProfileView& v : views.value())
    if (v.id == kId) EXPECT_FALSE(v.connected);

  // No stored secret.
  delete_profile_secret(kId);
  // Without the mark the run would stop at "Déconnecté" and the absent secret would not be
  // reached.
  set_ssh_connected(kId, true);
  EXPECT_EQ(run_remote_inspection(kWorkspace, nullptr).message(), "Authentification refusée.");
  EXPECT_FALSE(ssh_profile_connected(kId));
  ASSERT_TRUE(save_profile_secret(kId, platform::SecretText(sshd->password())).ok());

  // Local-only: refused before any contact, the mark left alone.
  set_ssh_connected(kId, true);
  ASSERT_TRUE(privacy_set(true).ok());
  EXPECT_EQ(run_remote_inspection(kWorkspace, nullptr).message(), "Mode local uniquement : SSH est interdit.");
  EXPECT_TRUE(ssh_profile_connected(kId));
  // Left on, this would refuse the next run before the host key is compared.
  ASSERT_TRUE(privacy_set(false).ok());

  // The server comes back with its other host key; the profile still
  // trusts the first one.
  const std::string trusted = sshd->host_fingerprint();
  test::SshdOptions other;
  other.other_host_key = true;
  ASSERT_TRUE(sshd->restart(other));
  SshProfile moved = profile();
  moved.trusted_fingerprint = trusted;
  ASSERT_NE(trusted, sshd->host_fingerprint());
  ASSERT_TRUE(save_ssh_profiles(scratch / "ssh-profiles.json", {moved}).ok());
  EXPECT_EQ(run_remote_inspection(kWorkspace, nullptr).message(), "L’identité du serveur a changé.");
  EXPECT_FALSE(ssh_profile_connected(kId));
}

TEST_F(RemoteInspectionRun, AHangingCommandEndsTheRun) {
  // The sleep is longer than the 8 seconds checked below, so the command cannot finish by itself
  // within that time.
  sshd->write_stub("df", "sleep 10");
  const auto start = Clock::now();
  auto report = run_remote_inspection(kWorkspace, nullptr);
  const auto took = Clock::now() - start;
  // A run cut short is still a successful call; the gap is reported through `partial`.
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_TRUE(report->partial);
  EXPECT_GE(took, 8s);  // the hanging command was given its whole deadline
  EXPECT_TRUE(report->disks.empty());
  EXPECT_TRUE(report->memory_total.has_value());  // id 4 ran
  EXPECT_TRUE(report->hostname.empty());          // id 6 never started
  EXPECT_NE(stub_log().find(R"("argv":["df","-Pk"])"), std::string::npos) << stub_log();
  // No command that uses systemctl was started after the one that hung.
  EXPECT_EQ(stub_log().find("systemctl"), std::string::npos);
}

TEST_F(RemoteInspectionRun, TheAgentTool) {
  struct Case {
    const char* what;
    std::string arguments;
    bool ran;
    const char* reason;
  };
  // An id that is a string must match the task's workspace exactly. One of another type, such as
  // 7, does not stop the run, while an unknown key refuses the whole call.
  const Case cases[] = {
      {"its own workspace", R"({"workspace_id":"ssh:insp-1"})", true, ""},
      {"a number", R"({"workspace_id":7})", true, ""},
      {"another workspace", R"({"workspace_id":"ssh:other"})", false,
       "Inspection distante non disponible pour un workspace local"},
      {"its own id with a blank", R"({"workspace_id":"ssh:insp-1 "})", false,
       "Inspection distante non disponible pour un workspace local"},
      {"another key", R"({"workspace_id":"ssh:insp-1","sudo":true})", false,
       "Action distante non disponible dans cette version"},
  };
  TaskControl control;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = json::parse(c.arguments);
    ASSERT_TRUE(args.ok());
    // The task's own workspace is passed separately from the model's arguments, so the model
    // cannot point the inspection at another server.
    const workspace::WorkspaceToolResult r = inspect_remote_server_tool(*args, kWorkspace, &control);
    EXPECT_EQ(r.tool, "inspect_remote_server");
    EXPECT_EQ(r.ok, c.ran);
    EXPECT_EQ(r.executed, c.ran);
    EXPECT_FALSE(r.mutated);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_FALSE(r.truncated);
    if (c.ran) EXPECT_TRUE(r.text.starts_with(R"({"family":"linux",)")) << r.text;
    else EXPECT_EQ(r.text, "");
  }
  EXPECT_EQ(control.steps(), 0u);  // the cancel reads count no step

  // Cancelled before the first command; arguments that are not an object
  // are no refusal.
  control.cancel();
  const workspace::WorkspaceToolResult r = inspect_remote_server_tool(json::Value(), kWorkspace, &control);
  // Unlike the refusals above, a cancelled run counts as executed: it yields a report, marked
  // truncated, in which the family is still "unknown".
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.executed);
  EXPECT_EQ(r.reason, "Inspection interrompue.");
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(r.text.starts_with(R"({"family":"unknown",)")) << r.text;
  EXPECT_NE(r.text.find(R"("partial":true,"cancelled":true})"), std::string::npos) << r.text;
  EXPECT_EQ(stub_log().find("uname"), std::string::npos);
}

}  // namespace
}  // namespace mvd
