// Docker compose actions against a real sshd, with a stub `docker` first on
// the session's PATH: the fixture's recorder keeps each call's argv item by
// item, and the stub answers each subcommand from files the test writes
// (<sub>.out, <sub>.err, <sub>.status, <sub>.sleep). Runs inside
// with-secret-service, where the profile's password lives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "remote/admin/docker_runner.hpp"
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

// The profile id and the workspace string must agree: the workspace is "ssh:" followed by this id,
// which is how the runner finds the saved profile, its secret and its connected mark.
constexpr const char* kId = "dock-1";
constexpr const char* kWorkspace = "ssh:dock-1";
// Six fields joined by "@@". The listing below gives one value for each in the same order, so its
// parts land as service web, name app-web-1, state running, health healthy, then ports and image.
const std::string kTemplate = "{{.Service}}@@{{.Name}}@@{{.State}}@@{{.Health}}@@{{.Ports}}@@{{.Image}}";
const std::string kListing = "web@@app-web-1@@running@@healthy@@0.0.0.0:8080->80/tcp@@nginx:1.27\n";

// A file that cannot be opened gives an empty string, so docker_calls reads a log that does not
// exist yet as no calls.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream closes at the end of the statement, so the text is on disk before the next
// remote command starts. Earlier contents are replaced.
void spit(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Bodies start out confirmed, so a test that needs a missing confirmation has to clear the flag
// itself.
DockerBody body_of(std::string action, std::string path = "deploy/compose.yml") {
  DockerBody b;
  b.action = std::move(action);
  b.compose_path = std::move(path);
  b.confirmed = true;
  return b;
}

// Each test gets a running sshd, a saved profile with its password, and a connected mark set in
// this process. Tests steer docker by writing files into the state folder, then compare the
// recorded argv with call().
class DockerRunner : public test::SshdFixture {
 protected:
  void SetUp() override {
    test::SshdFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before sshd is used.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!sshd->privileged()) GTEST_SKIP() << "needs the fixture's password user (root)";
    state = sshd->stub_dir().parent_path() / "docker-state";
    fs::create_directories(state);
    // Opens the folder whatever the umask, so the stub can read it from the account the session
    // logs in to.
    fs::permissions(state, fs::perms::all);
    // The runner's line is docker compose -f FILE SUB, which makes the subcommand the stub's
    // fourth argument. Any sleep comes before the output, and without a status file the stub exits
    // 0; for "up -d" with no files it prints nothing and succeeds.
    sshd->write_stub("docker", "d=" + state.string() +
                                   "\nsub=$4\n"
                                   "[ -f \"$d/$sub.sleep\" ] && sleep \"$(/bin/cat \"$d/$sub.sleep\")\"\n"
                                   "[ -f \"$d/$sub.out\" ] && /bin/cat \"$d/$sub.out\"\n"
                                   "[ -f \"$d/$sub.err\" ] && /bin/cat \"$d/$sub.err\" >&2\n"
                                   "exit \"$(/bin/cat \"$d/$sub.status\" 2>/dev/null || echo 0)\"");
    // Default listing for every test, so both the listing before an action and the one after it
    // have a service to report.
    spit(state / "ps.out", kListing);
    root = sshd->remote_tree() / "app";
    fs::create_directories(root / "deploy");
    spit(root / "deploy" / "compose.yml", "services:\n  web:\n    image: nginx:1.27\n");
    // The profiles path has to be the one save_profile writes to, and the variables are set before
    // the profile and its secret are saved.
    env.set("MVD_DATA_DIR", (scratch / "data").string())
        .set("MVD_SSH_PROFILES", (scratch / "ssh-profiles.json").string())
        .set("MVD_PRIVACY_FILE", (scratch / "privacy.json").string());
    save_profile(root.string());
    ASSERT_TRUE(save_profile_secret(kId, platform::SecretText(sshd->password())).ok());
    // Marks the profile connected without logging in, so sessions() counts only the logins made by
    // the runner.
    set_ssh_connected(kId, true);
  }
  // GoogleTest runs this even when SetUp skipped or failed, so it must cope with no tool started
  // and no secret stored.
  void TearDown() override {
    tool.reset();
    forget_ssh_connected(kId);
    delete_profile_secret(kId);
  }

  // Writes a list holding this one profile, replacing the former one, so a test can call it again
  // to move the remote root. The fingerprint comes from the running sshd, so the host key matches.
  void save_profile(const std::string& remote_root) {
    SshProfile p;
    p.id = kId;
    p.name = "Fixture";
    p.host = "127.0.0.1";
    p.port = sshd->port();
    p.username = sshd->password_user();
    p.auth = "password";
    p.remote_root = remote_root;
    p.trusted_fingerprint = sshd->host_fingerprint();
    ASSERT_TRUE(save_ssh_profiles(scratch / "ssh-profiles.json", {p}).ok());
  }

  // The argv of each docker call so far, in order.
  std::vector<std::vector<std::string>> docker_calls() const {
    // Lines that do not parse or have no argv are passed over, and so are calls whose first item
    // is not "docker", since the log may hold other stubbed commands.
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(slurp(sshd->stub_log()));
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      const json::Value* argv = v.ok() ? v->get("argv") : nullptr;
      if (argv == nullptr || !argv->is_array() || argv->as_array().empty()) continue;
      std::vector<std::string> call;
      for (const json::Value& item : argv->as_array()) call.push_back(item.as_string());
      if (call[0] == "docker") calls.push_back(std::move(call));
    }
    return calls;
  }
  // Builds the full expected argv. The body carries a path relative to the remote root, while
  // docker is expected to receive the absolute one.
  std::vector<std::string> call(std::vector<std::string> rest) const {
    std::vector<std::string> argv{"docker", "compose", "-f", (root / "deploy" / "compose.yml").string()};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }
  // Counts password logins in the sshd log. Searching on from at + 1 moves past the match just
  // counted.
  int sessions() const {
    const std::string log = sshd->log_text();
    int n = 0;
    for (auto at = log.find("Accepted password"); at != std::string::npos; at = log.find("Accepted password", at + 1)) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the environment is released before the scratch
  // folder its variables point into.
  test::TempDir scratch;
  test::ScopedEnv env;
  fs::path state, root;
  std::unique_ptr<test::LineProcess> tool;
};

TEST_F(DockerRunner, UpRunsItsFourLinesAndReadsTheListing) {
  auto run = run_remote_docker_action(kWorkspace, body_of("docker_up"));
  ASSERT_TRUE(run.ok()) << run.message();
  const std::vector<std::string> listing{"ps", "--format", kTemplate};
  EXPECT_EQ(docker_calls(), (std::vector<std::vector<std::string>>{call({"config"}), call(listing),
                                                                   call({"up", "-d"}), call(listing)}));
  EXPECT_EQ(run->status, RemoteActionStatus::success) << docker_result_to_json(*run);
  ASSERT_EQ(run->services.size(), 1u);
  EXPECT_EQ(run->services[0].service, "web");
  EXPECT_EQ(run->current, run->services);
  EXPECT_EQ(run->prior, run->services);
  ASSERT_EQ(run->ports.size(), 1u);
  EXPECT_EQ(run->ports[0], (ComposePort{"80", "0.0.0.0:8080"}));
  EXPECT_EQ(run->action_id, "docker_up");
  EXPECT_EQ(sessions(), 1);
}

// Each case must fail with its exact message before anything reaches the server, which the zero
// logins and zero docker calls at the end prove for all of them together.
TEST_F(DockerRunner, RefusalsBeforeAnySession) {
  struct Case {
    const char* name;
    std::string workspace;
    DockerBody body;
    const char* refusal;
  };
  DockerBody unconfirmed = body_of("docker_up");
  unconfirmed.confirmed = false;
  DockerBody with_service = body_of("docker_logs");
  with_service.service = "web";
  DockerBody deploy_build = body_of("deploy_compose");
  deploy_build.build = true;
  DockerBody too_long = body_of("docker_logs");
  // One above the largest accepted value; 500 is run successfully in PlansAndOutputsTable.
  too_long.tail = 501;
  const Case cases[] = {
      {"not confirmed", kWorkspace, unconfirmed, "Confirmation requise"},
      {"a local folder", "/srv/app", body_of("docker_status"), "Inspection distante non disponible pour un workspace local"},
      {"ssh: alone", "ssh:", body_of("docker_status"), "Déconnecté"},
      {"not connected", "ssh:other", body_of("docker_status"), "Déconnecté"},
      {"unknown action", kWorkspace, body_of("docker_prune"), "Action distante non disponible dans cette version"},
      {"prune in the path", kWorkspace, body_of("docker_status", "prune-tools/compose.yml"),
       "Action distante non disponible dans cette version"},
      {"logs of one service", kWorkspace, with_service, "Ce service Compose est inconnu"},
      {"501 lines", kWorkspace, too_long, "Le nombre de lignes est refusé"},
      {"deploy with build", kWorkspace, deploy_build, "Délai dépassé."},
  };
  for (const Case& c : cases) {
    auto run = run_remote_docker_action(c.workspace, c.body);
    ASSERT_FALSE(run.ok()) << c.name;
    EXPECT_EQ(run.message(), c.refusal) << c.name;
  }
  // This folder is never created, yet no login follows, so the refusal rests on the path's text
  // and not on a lookup.
  save_profile((sshd->remote_tree() / "my app").string());
  EXPECT_EQ(run_remote_docker_action(kWorkspace, body_of("docker_status")).message(), "Ce fichier Compose est refusé");
  EXPECT_EQ(sessions(), 0) << sshd->log_text();
  EXPECT_TRUE(docker_calls().empty());
}

TEST_F(DockerRunner, PlansAndOutputsTable) {
  spit(state / "logs.out", "web  | GET /missing 404 Not Found\nweb  | GET / 200\n");
  struct Case {
    const char* name;
    DockerBody body;
    std::vector<std::vector<std::string>> sub;  // after the compose file
  };
  // Reading logs needs no confirmation, and leaving tail unset asks docker for 100 lines.
  DockerBody logs0 = body_of("docker_logs");
  logs0.confirmed = false;
  DockerBody logs500 = logs0;
  logs500.tail = 500;
  DockerBody pull = body_of("deploy_compose");
  pull.pull = true;
  const std::vector<std::string> listing{"ps", "--format", kTemplate};
  const Case cases[] = {
      {"logs 0 reads 100", logs0, {{"logs", "--no-color", "--tail", "100"}}},
      {"logs 500", logs500, {{"logs", "--no-color", "--tail", "500"}}},
      {"deploy with pull", pull, {{"config"}, {"pull"}, listing, {"up", "-d"}, listing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub log grows across cases, so only calls after this count belong to the current one.
    // The two logs cases add one call each, so the deploy case starts at 2 and its five calls are
    // 2 to 6.
    const std::size_t before = docker_calls().size();
    auto run = run_remote_docker_action(kWorkspace, c.body);
    ASSERT_TRUE(run.ok()) << run.message();
    std::vector<std::vector<std::string>> want;
    for (const auto& s : c.sub) want.push_back(call(s));
    const std::vector<std::vector<std::string>> calls = docker_calls();
    // Both iterators must come from the same stored vector, as docker_calls returns a new one each
    // time. The min keeps the start within range if fewer calls are read than before.
    EXPECT_EQ(std::vector<std::vector<std::string>>(calls.begin() + std::min(before, calls.size()), calls.end()), want);
    EXPECT_EQ(run->status, RemoteActionStatus::success) << docker_result_to_json(*run);
  }
  // The application's own "404" lines are logs, not a failure.
  auto logs = run_remote_docker_action(kWorkspace, logs0);
  ASSERT_TRUE(logs.ok());
  EXPECT_NE(logs->logs.find("GET /missing 404 Not Found"), std::string::npos) << logs->logs;
}

// A config that exits 1 still lets the other three calls run, but the whole run is reported as
// failed even though they exit 0.
TEST_F(DockerRunner, AFailedConfigDoesNotStopTheRunAndSecretsAreMasked) {
  spit(state / "config.out", "services:\n  db:\n    environment:\n      POSTGRES_PASSWORD: hunter2\n");
  spit(state / "config.status", "1");
  auto run = run_remote_docker_action(kWorkspace, body_of("docker_up"));
  ASSERT_TRUE(run.ok()) << run.message();
  EXPECT_EQ(docker_calls().size(), 4u);
  EXPECT_EQ(run->status, RemoteActionStatus::failed);
  // Searches the whole JSON, so the password is caught in whichever field it might appear.
  EXPECT_EQ(docker_result_to_json(*run).find("hunter2"), std::string::npos) << docker_result_to_json(*run);

  // Without the status file the stub exits 0 again while still printing the password, so masking
  // is also checked on a successful config.
  fs::remove(state / "config.status");
  auto validated = run_remote_docker_action(kWorkspace, body_of("docker_validate"));
  ASSERT_TRUE(validated.ok()) << validated.message();
  EXPECT_EQ(docker_result_to_json(*validated).find("hunter2"), std::string::npos) << docker_result_to_json(*validated);
}

TEST_F(DockerRunner, AStepPastItsLimitEndsTheRun) {
  // The step's limit is 20 s; the config would take a minute.
  spit(state / "config.sleep", "60");
  const auto start = std::chrono::steady_clock::now();
  auto run = run_remote_docker_action(kWorkspace, body_of("docker_up"));
  ASSERT_TRUE(run.ok()) << run.message();
  // The bound sits between the 20 s limit and the 60 s sleep, leaving room for the login and the
  // cut-off while still failing if the sleep runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s) << "the step ran to its end";
  EXPECT_EQ(run->status, RemoteActionStatus::timeout);
  EXPECT_EQ(run->summary, "Délai dépassé.");
  // Unlike a failed config, a timed-out one stops the plan: no listing and no up follow. The
  // outcome is still an ok result carrying a timeout status, not a refusal.
  EXPECT_EQ(docker_calls(), (std::vector<std::vector<std::string>>{call({"config"})}));
}

// A compose file inside the root that is a link to a file above it, or a
// path through a folder that is not there: refused once the server has
// been asked where they lead, and docker is never started.
TEST_F(DockerRunner, TheComposeFileStaysUnderTheRoot) {
  const fs::path outside = sshd->remote_tree() / "outside.yml";
  spit(outside, "services: {}\n");
  fs::create_directories(root / "linked");
  fs::create_symlink(outside, root / "linked" / "compose.yml");
  // A folder link back to the root's parent, so "up/compose.yml" looks inside the root but leads
  // to the file one level above it.
  fs::create_symlink(sshd->remote_tree(), root / "up");
  struct Case {
    const char* path;
    const char* refusal;
  };
  const Case cases[] = {
      {"linked/compose.yml", "Ce chemin sort du dossier distant."},
      {"up/app/../outside.yml", "Ce chemin sort du dossier distant."},  // lexically refused
      {"up/compose.yml", "Ce chemin sort du dossier distant."},
      {"missing/compose.yml", "Ce fichier Compose est refusé"},
  };
  // The target has to exist, so that "up/compose.yml" is refused for leaving the root and not for
  // being missing, which has its own message.
  spit(sshd->remote_tree() / "compose.yml", "services: {}\n");
  for (const Case& c : cases) {
    auto run = run_remote_docker_action(kWorkspace, body_of("docker_validate", c.path));
    ASSERT_FALSE(run.ok()) << c.path;
    EXPECT_EQ(run.message(), c.refusal) << c.path;
  }
  EXPECT_TRUE(docker_calls().empty());
  // A refused path is not a lost connection, so the workspace must stay marked as connected.
  EXPECT_TRUE(ssh_workspace_connected(kWorkspace));
}

TEST_F(DockerRunner, ThroughTheCommand) {
  // mvd-ipc keeps its own connected map: connect there first.
  tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
  // The arguments are pasted in as raw JSON, so callers pass a complete object. A missing reply
  // becomes a plain text that makes the checks fail readably.
  auto ask = [&](const std::string& cmd, const std::string& args) {
    return tool->ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", 60000).value_or("<no answer>");
  };
  ASSERT_NE(ask("ssh_connect", R"({"id":"dock-1"})").find(R"("connected":true)"), std::string::npos);
  // The body has no confirmed field, which a status request does not need, and the extra
  // sudo_password does not make it fail.
  const std::string answer = ask("remote_docker_apply", R"({"workspace":"ssh:dock-1","body":{"action":"docker_status",)"
                                                        R"("compose_path":"deploy/compose.yml","sudo_password":"x"}})");
  EXPECT_NE(answer.find(R"({"id":1,"ok":true,"value":{"status":"success",)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("ports":[{"container":"80","published":"0.0.0.0:8080"}])"), std::string::npos) << answer;
  // The same omission on docker_up is refused, and the whole reply is compared, so the error form
  // is fixed exactly.
  EXPECT_EQ(ask("remote_docker_apply", R"({"workspace":"ssh:dock-1","body":{"action":"docker_up"}})"),
            R"({"id":1,"ok":false,"error":"Confirmation requise"})");
}

}  // namespace
}  // namespace mvd
