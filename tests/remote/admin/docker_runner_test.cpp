// The docker plans and the agent's docker and proxy tool records, without a
// server: the exact lines and limits of a plan and each refusal, the bodies
// built from a model's arguments, and the confirmation requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "remote/admin/docker_runner.hpp"
#include "remote/admin/proxy_checks.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {
namespace {

// The six columns stand in the order in which parse_compose_ps reads them, so the template and the
// parser have to change together. The single quotes keep the remote shell from interpreting the
// braces.
const std::string kListing = "ps --format '{{.Service}}@@{{.Name}}@@{{.State}}@@{{.Health}}@@{{.Ports}}@@{{.Image}}'";

// One row of the table, filled by position. The order of the members therefore matters: a new
// member in the middle would shift the values of the rows below.
struct PlanCase {
  const char* name;
  const char* action;
  const char* root;
  const char* path;
  bool pull = false;
  bool build = false;
  std::uint16_t lines = 100;
  const char* service = "";
  // This list also selects the branch of the test: filled means the exact subcommands in order,
  // one for each step.
  std::vector<std::string> subcommands;  // empty: refused with `refusal`
  // Seconds for each step, parallel to `subcommands`.
  std::vector<int> limits;
  const char* refusal = "";
};

// A plan that changes something checks the file, lists the services, makes the change and lists
// again; status and logs need a single step. The deploy with pull adds up to 20 + 180 + 20 + 60 +
// 20 = 300 seconds and is accepted, while the deploy with a build, a step of 300 seconds in the
// build row, is refused. docker_build alone reaches 360 and is still accepted, so that total does
// not bind it.
TEST(DockerPlans, LinesLimitsAndRefusals) {
  const PlanCase cases[] = {
      {"up", "docker_up", "/srv/app", "deploy/compose.yml", false, false, 100, "",
       {"config", kListing, "up -d", kListing}, {20, 20, 60, 20}},
      {"status", "docker_status", "/srv/app", " compose.yml ", false, false, 100, "", {kListing}, {20}},
      {"build", "docker_build", "/srv/app", "compose.yml", false, false, 100, "",
       {"config", kListing, "build", kListing}, {20, 20, 300, 20}},
      {"pull", "remote_docker_pull", "/srv/app", "compose.yml", false, false, 100, "",
       {"config", kListing, "pull", kListing}, {20, 20, 180, 20}},
      {"deploy", "deploy_compose", "/srv/app", "compose.yml", false, false, 100, "",
       {"config", kListing, "up -d", kListing}, {20, 20, 60, 20}},
      {"deploy with pull: 300 s", "deploy_compose", "/srv/app", "compose.yml", true, false, 100, "",
       {"config", "pull", kListing, "up -d", kListing}, {20, 180, 20, 60, 20}},
      {"deploy with build", "deploy_compose", "/srv/app", "compose.yml", false, true, 100, "", {}, {}, "Délai dépassé."},
      {"logs 100", "docker_logs", "/srv/app", "compose.yml", false, false, 100, "",
       {"logs --no-color --tail 100"}, {20}},
      {"logs 500", "docker_logs", "/srv/app", "compose.yml", false, false, 500, "",
       {"logs --no-color --tail 500"}, {20}},
      {"logs 501", "docker_logs", "/srv/app", "compose.yml", false, false, 501, "", {}, {},
       "Le nombre de lignes est refusé"},
      {"logs 0", "docker_logs", "/srv/app", "compose.yml", false, false, 0, "", {}, {}, "Le nombre de lignes est refusé"},
      {"logs of a service", "docker_logs", "/srv/app", "compose.yml", false, false, 100, "web", {}, {},
       "Ce service Compose est inconnu"},
      {"a service elsewhere is not looked at", "docker_status", "/srv/app", "compose.yml", false, false, 100, "a b",
       {kListing}, {20}},
      {"a root with a blank", "docker_status", "/srv/my app", "compose.yml", false, false, 100, "", {}, {},
       "Ce fichier Compose est refusé"},
      {"a non-ASCII root", "docker_status", "/srv/appé", "compose.yml", false, false, 100, "", {}, {},
       "Ce fichier Compose est refusé"},
      {"prune in a folder", "docker_status", "/srv/app", "prune-tools/compose.yml", false, false, 100, "", {}, {},
       "Action distante non disponible dans cette version"},
      {"empty path", "docker_status", "/srv/app", "  ", false, false, 100, "", {}, {}, "Ce fichier Compose est refusé"},
      {"absolute path", "docker_status", "/srv/app", "/srv/app/compose.yml", false, false, 100, "", {}, {},
       "Ce fichier Compose est refusé"},
      {"a URL", "docker_status", "/srv/app", "x://compose.yml", false, false, 100, "", {}, {},
       "Ce fichier Compose est refusé"},
      {"going up", "docker_status", "/srv/app", "../compose.yml", false, false, 100, "", {}, {},
       "Ce chemin sort du dossier distant."},
      {"not a compose file", "docker_status", "/srv/app", "compose.yml.bak", false, false, 100, "", {}, {},
       "Ce fichier Compose est refusé"},
  };
  // Root and path go into the command line unquoted, which is why a blank or a non-ASCII letter is
  // refused instead of escaped. The path must be relative, stay below the root and end in a
  // Compose file name, and "prune" is refused even as part of a folder name. The line count may
  // run from 1 to 500 and is checked for logs.
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = build_docker_plan(*docker_action_for_name(c.action), c.root, c.path, c.pull, c.build, c.lines,
                                  c.service);
    // A refused plan carries only its message, so the step checks below are skipped.
    if (c.subcommands.empty()) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.message();
    // Stops the case before the loop indexes `subcommands` and `limits` with a plan of another
    // length.
    ASSERT_EQ(plan->size(), c.subcommands.size());
    // One row surrounds its path with blanks. The plan must trim them before joining the path to
    // the root, otherwise the file argument would break apart in the shell.
    const std::string file = std::string(c.root) + "/" + (std::string(c.path) == " compose.yml " ? "compose.yml" : c.path);
    for (std::size_t i = 0; i < plan->size(); ++i) {
      // The full line is compared, so an added option or another quoting of the file fails here.
      EXPECT_EQ((*plan)[i].command, "docker compose -f " + file + " " + c.subcommands[i]);
      EXPECT_EQ((*plan)[i].time_limit.count(), c.limits[i]);
    }
  }
}

// The pull comes before the prior listing, so that listing shows the services directly before the
// containers are changed. The prior and verify steps run the same command, and only the phase
// tells their outputs apart.
TEST(DockerPlans, PhasesOfADeploy) {
  auto plan = build_docker_plan(*docker_action_for_name("deploy_compose"), "/srv/app", "compose.yml", true, false, 100, "");
  ASSERT_TRUE(plan.ok());
  std::vector<std::string> phases;
  for (const DockerStep& s : *plan) phases.push_back(s.phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"validate", "pull", "prior", "mutate", "verify"}));
}

// Parses the literal as a model's arguments would arrive. The text must be valid JSON, but need
// not be an object: one case passes an array.
json::Value args(const char* text) { return json::parse(text).value(); }

// Arguments of the wrong type are treated as absent instead of raising an error. A tail that is
// text, negative or fractional gives the default of 100, and a path that is a number gives an
// empty path. An integer keeps its low 16 bits: 65636 - 65536 = 100, and 65536 gives 0, a count
// that build_docker_plan refuses for logs.
TEST(DockerTools, ReadBodiesFromTheModelsArguments) {
  struct Case {
    const char* arguments;
    std::uint16_t tail;
    const char* path;
    const char* service;
  };
  const Case cases[] = {
      {R"({"tail":250,"compose_path":"app/compose.yml"})", 250, "app/compose.yml", ""},
      {R"({"tail":65636})", 100, "", ""},
      {R"({"tail":65536})", 0, "", ""},
      {R"({"tail":"250"})", 100, "", ""},
      {R"({"tail":-5})", 100, "", ""},
      {R"({"tail":2.5})", 100, "", ""},
      {R"({"compose_path":7,"service":"web"})", 100, "", "web"},
      {R"([1,2])", 100, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const DockerBody body = docker_body_for_tool("remote_docker_logs", args(c.arguments));
    // The body keeps the tool's own name; the lookup by docker_action_for_name accepts such names
    // too, as the pull row of the plan table shows.
    EXPECT_EQ(body.action, "remote_docker_logs");
    EXPECT_EQ(body.tail, c.tail);
    EXPECT_EQ(body.compose_path, c.path);
    EXPECT_EQ(body.service, c.service);
    // None of these arguments may switch on a flag, above all not `confirmed`, since a change
    // waits for that one.
    EXPECT_FALSE(body.pull || body.build || body.confirmed);
  }
}

// A tool that changes something only returns a description of what it would do: `executed` and
// `mutated` stay false and the reason asks for confirmation.
TEST(DockerTools, ChangeToolsAskForConfirmation) {
  // The server comes from the workspace the call was made in, trimmed and without its "ssh:"
  // prefix. The "workspace_id" in the arguments names another server and must not redirect the
  // action.
  const workspace::WorkspaceToolResult asked = handle_remote_docker_tool(
      " ssh:box ", "remote_docker_up", args(R"({"compose_path":"deploy/compose.yml","workspace_id":"ssh:other"})"));
  // The details travel as JSON text inside the `text` field, hence the escaped quotes. Their keys
  // are in alphabetical order, and "action_id" holds the action's id rather than the tool's name.
  EXPECT_EQ(workspace::workspace_tool_result_to_json(asked),
            R"({"tool":"remote_docker_up","ok":false,"executed":false,"mutated":false,"reason":"Confirmation requise",)"
            R"("files":[],"text":"{\"action_id\":\"docker_up\",\"file\":\"deploy/compose.yml\",)"
            R"(\"provider_firewall\":\"unknown\",\"risk\":\"deployment_change\",\"server\":\"box\",)"
            R"(\"title\":\"Déployer avec Docker Compose\",\"ufw_changed\":false}","matches":[],"truncated":false})");
  // Every key the Part lists is accepted, and a path is not looked at here.
  const workspace::WorkspaceToolResult all = handle_remote_docker_tool(
      "ssh:ssh:box", "remote_deploy_compose",
      args(R"({"pull":true,"build":true,"tail":3,"service":"x","workspace_id":"","compose_path":"/etc/passwd"})"));
  EXPECT_EQ(all.reason, "Confirmation requise");
  EXPECT_NE(all.text.find(R"("action_id":"deploy_compose")"), std::string::npos) << all.text;
  EXPECT_NE(all.text.find(R"("server":"box")"), std::string::npos) << all.text;

  // Refusals made before the question of confirmation arises.
  struct Refusal {
    const char* workspace;
    const char* arguments;
    const char* reason;
  };
  // An unknown key such as "force" refuses the whole call instead of being ignored, so a model
  // cannot believe that an option took effect. A local folder and an empty workspace are both
  // treated as not remote.
  const Refusal refusals[] = {
      {"ssh:box", R"({"compose_path":"compose.yml","force":true})", "Action distante non disponible dans cette version"},
      {"/home/me/app", R"({"compose_path":"compose.yml"})", "Inspection distante non disponible pour un workspace local"},
      {"", "{}", "Inspection distante non disponible pour un workspace local"},
  };
  for (const Refusal& r : refusals) {
    const workspace::WorkspaceToolResult got = handle_remote_docker_tool(r.workspace, "remote_docker_down", args(r.arguments));
    // A refusal is recorded under the general name "remote_docker", not under the tool that was
    // called, and its `text` is empty.
    EXPECT_EQ(workspace::workspace_tool_result_to_json(got),
              std::string(R"({"tool":"remote_docker","ok":false,"executed":false,"mutated":false,"reason":")") +
                  r.reason + R"(","files":[],"text":"","matches":[],"truncated":false})")
        << r.arguments;
  }
}

// The tool name is mapped to an action, and a name outside the mapping becomes the listing, which
// changes nothing. A port that is text or negative reads as 0.
TEST(ProxyTools, ReadBodiesFromTheModelsArguments) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* action;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"remote_dns_check", R"({"hostname":"app.example.com","proxy_type":"caddy"})", "dns_check", 0},
      {"remote_public_http_check", R"({"upstream_port":70000})", "public_http", 70000 & 0xffff},
      {"remote_proxy_integration_status", R"({"upstream_port":"80"})", "integration_status", 0},
      {"remote_proxy_verify", R"({"upstream_port":-3})", "proxy_verify", 0},
      {"remote_proxy_list", R"({"upstream_port":8080})", "proxy_list", 8080},
      {"remote_proxy_anything", "{}", "proxy_list", 0},
  };
  // Also checks that none of these calls comes out as confirmed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const ProxyBody body = proxy_body_for_tool(c.tool, args(c.arguments));
    EXPECT_EQ(body.action, c.action);
    EXPECT_EQ(body.upstream_port, c.port);
    EXPECT_FALSE(body.confirmed);
  }
  const ProxyBody named = proxy_body_for_tool("remote_dns_check", args(R"({"hostname":"app.example.com","proxy_type":"caddy"})"));
  EXPECT_EQ(named.hostname, "app.example.com");
  // The argument is called "proxy_type" but fills the field `proxy`.
  EXPECT_EQ(named.proxy, "caddy");
}

// The same contract as for the docker tools: a change is described and waits, and a bad call is
// refused under a general tool name.
TEST(ProxyTools, ChangeToolsAskForConfirmation) {
  struct Case {
    const char* tool;
    const char* workspace;
    const char* arguments;
    std::string record;
  };
  // Refusals differ only in their reason, so the rest of the record is written once.
  auto refused = [](const char* reason) {
    return std::string(R"({"tool":"remote_proxy","ok":false,"executed":false,"mutated":false,"reason":")") + reason +
           R"(","files":[],"text":"","matches":[],"truncated":false})";
  };
  const Case cases[] = {
      {"remote_proxy_create", "ssh:box", R"({"hostname":"app.example.com","upstream_port":8080})",
       R"({"tool":"remote_proxy_create","ok":false,"executed":false,"mutated":false,"reason":"Confirmation requise",)"
       R"("files":[],"text":"{\"hostname\":\"app.example.com\",\"provider_firewall\":\"unknown\",\"server\":\"box\",)"
       R"(\"title\":\"Configurer le reverse proxy\",\"ufw_changed\":false,\"upstream\":\"127.0.0.1:8080\"}",)"
       R"("matches":[],"truncated":false})"},
      {"remote_proxy_create", "ssh:box", R"({"hostname":"a.b","port":80})",
       refused("Action distante non disponible dans cette version")},
      {"remote_proxy_create", "/srv/app", R"({"hostname":"a.b"})",
       refused("Inspection distante non disponible pour un workspace local")},
      {"remote_proxy_list", "ssh:box", "{}", refused("Déconnecté")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const workspace::WorkspaceToolResult got = handle_remote_proxy_tool(c.workspace, c.tool, args(c.arguments));
    EXPECT_EQ(workspace::workspace_tool_result_to_json(got), c.record);
  }
  const workspace::WorkspaceToolResult text_port = handle_remote_proxy_tool(
      "ssh:box", "remote_proxy_remove", args(R"({"hostname":"app.example.com","upstream_port":"8080"})"));
  EXPECT_EQ(text_port.reason, "Confirmation requise");
  EXPECT_NE(text_port.text.find(R"("upstream":"127.0.0.1:0")"), std::string::npos) << text_port.text;
}

}  // namespace
}  // namespace mvd
