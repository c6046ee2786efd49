// The agent's docker and proxy tools in a whole task on a connected "ssh:"
// workspace: the read-only ones run (a stub `docker` first on the session's
// PATH records each call item by item), the change tools come back as
// confirmation requests with nothing run, and the docker tools are offered
// only when the profile says the server has docker.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "remote/connect_sessions/agent_task_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::call;

// Runs agent tasks whose docker calls end in a stub on the server, and compares three views of
// each task: the tools offered in its first request, the results handed back in its second, and
// the commands the stub logged. The stub prints prepared text for `ps` and `logs` and succeeds
// silently on other subcommands, so an unexpected command would show up in the log and not as an
// error. A test must call docker() before connect() and evaluate(), because the profile's docker
// flag decides which tools are offered.
class RemoteAgentDocker : public test::AgentTaskFixture {
 protected:
  void SetUp() override {
    test::AgentTaskFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path state = sshd->stub_dir().parent_path() / "agent-docker";
    fs::create_directories(state);
    // The stub runs under the ssh session's account, which has to be able to enter this folder and
    // read the prepared output.
    fs::permissions(state, fs::perms::all);
    // One container, with its fields in the order of the listing template: service, name, state,
    // health, ports, image.
    test::write_file(state / "ps.out", "web@@app-web-1@@running@@healthy@@0.0.0.0:8080->80/tcp@@nginx:1.27\n");
    test::write_file(state / "logs.out", "web  | ready\n");
    // $4 is the compose subcommand, the first word after the compose file, so `ps` prints ps.out
    // and `logs` prints logs.out. The closing exit 0 makes a subcommand without a prepared file
    // succeed with no output.
    sshd->write_stub("docker", "d=" + state.string() +
                                   "\n[ -f \"$d/$4.out\" ] && /bin/cat \"$d/$4.out\"\nexit 0");
    // Lies directly in the profile's remote root, so the calls can name it by the relative path
    // compose.yml.
    test::write_file(sshd->remote_tree() / "ws" / "compose.yml", "services:\n  web:\n    image: nginx:1.27\n");
  }

  void docker(bool available) {
    profile.docker_available = available;
    write_profiles({profile});
  }

  // The argv items after the compose file of each docker call so far.
  std::vector<std::string> docker_calls() const {
    std::vector<std::string> calls;
    std::istringstream in(test::read_file(sshd->stub_log()));
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      const json::Value* argv = v.ok() ? v->get("argv") : nullptr;
      // Index 4 is the first item after the compose file; a shorter call has none and is passed
      // over.
      if (argv == nullptr || !argv->is_array() || argv->as_array().size() < 5) continue;
      if (argv->as_array()[0].as_string() != "docker") continue;
      std::string rest;
      // Items are joined with single spaces, giving for example "logs --no-color --tail 250";
      // where one argument ends and the next begins can no longer be told from the result.
      for (std::size_t i = 4; i < argv->as_array().size(); ++i) rest += (i > 4 ? " " : "") + argv->as_array()[i].as_string();
      calls.push_back(rest);
    }
    return calls;
  }

  // The tool names the task's first request offered.
  std::vector<std::string> offered() const {
    const std::vector<std::string> bodies = chat_bodies();
    std::vector<std::string> names;
    // Bodies 0 to 4 are the probe's, so the task's first request is number 5. Without it the list
    // is empty, which callers must not mistake for a request that offered no tool.
    if (bodies.size() < 6) return names;
    auto body = json::parse(bodies[5]);
    const json::Value* tools = body.ok() ? body->get("tools") : nullptr;
    if (tools == nullptr || !tools->is_array()) return names;
    for (const json::Value& t : tools->as_array()) {
      const json::Value* f = t.get("function");
      if (f && f->get_string("name")) names.push_back(*f->get_string("name"));
    }
    return names;
  }
};

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(RemoteAgentDocker, ReadToolsRunAndChangeToolsAskForConfirmation) {
  docker(true);
  ASSERT_NE(connect().find(R"("connected":true)"), std::string::npos);
  const std::string file = R"("compose_path":"compose.yml")";
  // All twelve calls go out in one turn. The log calls vary only in `tail`: 250 is usable, while
  // 65636 is too large, "250" is text, -5 is negative and 2.5 is not whole. 65636 is also 65536 +
  // 100.
  script({call("c1", "remote_docker_status", "{" + file + "}"),
          call("c2", "remote_docker_logs", "{" + file + R"(,"tail":250})"),
          call("c3", "remote_docker_logs", "{" + file + R"(,"tail":65636})"),
          call("c4", "remote_docker_logs", "{" + file + R"(,"tail":"250"})"),
          call("c5", "remote_docker_logs", "{" + file + R"(,"tail":-5})"),
          call("c6", "remote_docker_logs", "{" + file + R"(,"tail":2.5})"),
          call("c7", "remote_proxy_list", "{}"),
          call("c8", "remote_docker_up", "{" + file + R"(,"workspace_id":"ssh:agent-box"})"),
          call("c9", "remote_docker_up", "{" + file + R"(,"force":true})"),
          call("c10", "remote_proxy_create", R"({"hostname":"app.example.com","upstream_port":8080})"),
          call("c11", "remote_proxy_create", R"({"hostname":"app.example.com","upstream_port":"8080"})"),
          call("c12", "remote_proxy_verify", R"({"hostname":"app.example.com"})")});
  evaluate("Regarde les conteneurs du serveur et prépare le déploiement.");

  const std::vector<std::string> names = offered();
  EXPECT_TRUE(has(names, "remote_docker_status") && has(names, "remote_deploy_compose") &&
              has(names, "remote_public_http_check"))
      << last;
  const std::vector<std::string> tools = tool_messages();
  // Fatal, since the checks below index up to tools[11].
  ASSERT_EQ(tools.size(), 12u) << last;
  EXPECT_NE(tools[0].find(R"({"tool":"remote_docker_status","ok":true,"executed":true,"mutated":false,)"
                          R"("reason":"Vérifié","files":[],"text":"{\"status\":\"success\",)"),
            std::string::npos)
      << tools[0];
  EXPECT_NE(tools[0].find(R"(\"published\":\"0.0.0.0:8080\")"), std::string::npos) << tools[0];
  EXPECT_NE(tools[1].find(R"("tool":"remote_docker_logs","ok":true,"executed":true)"), std::string::npos) << tools[1];
  // The proxy listing answers "Déconnecté" although the ssh profile is connected, so the two
  // states are separate.
  EXPECT_NE(tools[6].find(R"({"tool":"remote_proxy_list","ok":false,"executed":false,"mutated":false,)"
                          R"("reason":"Déconnecté")"),
            std::string::npos)
      << tools[6];
  // A change tool returns a refusal whose text describes the action for the user to confirm.
  EXPECT_NE(tools[7].find(R"({"tool":"remote_docker_up","ok":false,"executed":false,"mutated":false,)"
                          R"("reason":"Confirmation requise")"),
            std::string::npos)
      << tools[7];
  EXPECT_NE(tools[7].find(R"(\"action_id\":\"docker_up\")"), std::string::npos) << tools[7];
  EXPECT_NE(tools[7].find(R"(\"risk\":\"deployment_change\")"), std::string::npos) << tools[7];
  // The unknown key `force` is refused before any preview, and under the general name
  // remote_docker instead of the name that was called.
  EXPECT_NE(tools[8].find(R"({"tool":"remote_docker","ok":false,"executed":false,"mutated":false,)"
                          R"("reason":"Action distante non disponible dans cette version")"),
            std::string::npos)
      << tools[8];
  EXPECT_NE(tools[9].find(R"(\"upstream\":\"127.0.0.1:8080\")"), std::string::npos) << tools[9];
  EXPECT_NE(tools[9].find(R"("reason":"Confirmation requise")"), std::string::npos) << tools[9];
  EXPECT_NE(tools[10].find(R"(\"upstream\":\"127.0.0.1:0\")"), std::string::npos) << tools[10];
  EXPECT_NE(tools[11].find(R"({"tool":"remote_proxy_verify","ok":false,"executed":false,"mutated":false,)"
                           R"("reason":"Déconnecté")"),
            std::string::npos)
      << tools[11];

  const std::string listing = "ps --format {{.Service}}@@{{.Name}}@@{{.State}}@@{{.Health}}@@{{.Ports}}@@{{.Image}}";
  const std::string logs = "logs --no-color --tail ";
  // Six commands for twelve calls: one listing and five log reads. Each unusable tail was replaced
  // by 100, and the absence of any `up` proves that the change tools ran nothing on the server.
  EXPECT_EQ(docker_calls(), (std::vector<std::string>{listing, logs + "250", logs + "100", logs + "100", logs + "100",
                                                      logs + "100"}));
}

TEST_F(RemoteAgentDocker, NoDockerToolsWithoutDocker) {
  docker(false);
  ASSERT_NE(connect().find(R"("connected":true)"), std::string::npos);
  script({call("c1", "remote_proxy_integration_status", "{}")});
  evaluate("Où en est le reverse proxy ?");
  const std::vector<std::string> names = offered();
  // An empty list would let the loop below pass without checking a single name.
  ASSERT_FALSE(names.empty()) << last;
  for (const std::string& n : names) EXPECT_EQ(n.find("docker"), std::string::npos) << n;
  EXPECT_TRUE(has(names, "remote_proxy_create") && has(names, "remote_dns_check")) << last;
  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 1u) << last;
  // With no docker on the server this status read still succeeds and reports the integration as
  // unknown.
  EXPECT_NE(tools[0].find(R"({"tool":"remote_proxy_integration_status","ok":true,"executed":true,"mutated":false,)"
                          R"("reason":"Inconnue")"),
            std::string::npos)
      << tools[0];
}

}  // namespace
}  // namespace mvd
