// Docker compose requests: both spellings of an action, the path and
// service rules, the status listing as the server's shell reads it, and the
// preview's wording.
#include <gtest/gtest.h>

#include <string>

#include "records/json/writer.hpp"
#include "remote/admin/docker_requests.hpp"

namespace mvd {
namespace {

DockerBody body(std::string action, std::string path = "compose.yml", bool pull = false, bool build = false) {
  DockerBody b;
  b.action = std::move(action);
  b.compose_path = std::move(path);
  b.pull = pull;
  b.build = build;
  return b;
}

TEST(DockerRequests, ActionsByEitherSpelling) {
  EXPECT_EQ(docker_action_for_name("remote_docker_up")->id, "docker_up");
  EXPECT_EQ(docker_action_for_name("docker_up")->tool, "remote_docker_up");
  EXPECT_EQ(docker_action_for_name("remote_deploy_compose")->id, "deploy_compose");
  EXPECT_EQ(docker_action_for_name("docker_logs")->kind, DockerActionKind::read_only);
  EXPECT_EQ(docker_action_for_name("docker_restart")->kind, DockerActionKind::change);
  for (const char* unknown : {"Docker_up", " docker_up", "docker_up ", "", "remote_docker_deploy"})
    EXPECT_FALSE(docker_action_for_name(unknown)) << unknown;
  EXPECT_TRUE(is_remote_docker_tool("remote_docker_logs"));
  EXPECT_TRUE(is_remote_docker_tool("remote_deploy_compose"));
  EXPECT_FALSE(is_remote_docker_tool("docker_logs"));
  EXPECT_FALSE(is_remote_docker_tool("deploy_compose"));
}

TEST(DockerRequests, PathRules) {
  struct Case {
    const char* path;
    bool request;  // the preview's rule
    bool file;     // is_valid_compose_path
  };
  const Case cases[] = {
      {"app/compose.yml", true, true},       {"compose.yml", true, true},
      {"x/docker-compose.yaml", true, true}, {"compose.yaml", true, true},
      {"app/compose.yml.bak", true, false},  {"app/compose.json", true, false},
      {"a b/compose.yml", true, false},      {"mycompose.yml", true, false},
      {"/srv/compose.yml", false, true},     {"../compose.yml", false, false},
      {"a..b/compose.yml", false, false},    {"x://y", false, false},
      {"", true, false},                     {" compose.yml", true, false},
      {"app/compose.yml;id", true, false},   {"é/compose.yml", true, false},
      {"app/'x'/compose.yml", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passes_compose_request_rule(c.path), c.request) << c.path;
    EXPECT_EQ(is_valid_compose_path(c.path), c.file) << c.path;
  }
}

TEST(DockerRequests, ServiceRule) {
  for (const char* good : {"web", "db-1", "app_2", "9lives"}) EXPECT_TRUE(is_valid_compose_service(good)) << good;
  for (const std::string bad : {std::string(), std::string("-a"), std::string("_a"), std::string("a.b"),
                                std::string(65, 'a'), std::string("é"), std::string("a b"), std::string("a;b")})
    EXPECT_FALSE(is_valid_compose_service(bad)) << bad;
  EXPECT_TRUE(is_valid_compose_service(std::string(64, 'a')));
}

TEST(DockerRequests, SubcommandsAndLines) {
  EXPECT_EQ(docker_status_subcommand(),
            "ps --format '{{.Service}}@@{{.Name}}@@{{.State}}@@{{.Health}}@@{{.Ports}}@@{{.Image}}'");
  EXPECT_EQ(docker_status_subcommand().size(), 86u);
  EXPECT_EQ(docker_logs_subcommand(100), "logs --no-color --tail 100");
  EXPECT_EQ(docker_compose_line("/srv/app/compose.yml", "up -d"), "docker compose -f /srv/app/compose.yml up -d");
}

TEST(DockerRequests, PreviewWording) {
  struct Case {
    DockerBody b;
    const char* action;
    const char* impact;
  };
  const char* deploy = "Déploiement de l’application";
  const Case cases[] = {
      {body("docker_build", "c/compose.yml", true), "Valider · Télécharger les images · Construire", deploy},
      {body("deploy_compose"), "Valider · Démarrer les services", deploy},
      {body("deploy_compose", "compose.yml", true, true),
       "Valider · Télécharger les images · Construire · Démarrer les services", deploy},
      {body("remote_docker_up"), "Valider · Démarrer les services", deploy},
      {body("docker_pull"), "Valider · Télécharger les images", deploy},
      {body("docker_stop"), "Valider", deploy},
      {body("docker_logs"), "Valider", deploy},
      {body("docker_down", "compose.yml", true, true), "Mettre hors ligne",
       "Arrêt des conteneurs, sans suppression des volumes"},
  };
  for (const Case& c : cases) {
    auto r = build_remote_docker_preview("Box", c.b);
    ASSERT_TRUE(r.ok()) << c.b.action << ": " << r.message();
    EXPECT_EQ(r->as_object().find("action")->as_string(), c.action) << c.b.action;
    EXPECT_EQ(r->as_object().find("impact")->as_string(), c.impact) << c.b.action;
  }
}

TEST(DockerRequests, PreviewObjectAndRefusals) {
  auto by_tool = build_remote_docker_preview("Box", body("remote_docker_up", "app/compose.yml"));
  auto by_id = build_remote_docker_preview("Box", body("docker_up", "app/compose.yml"));
  ASSERT_TRUE(by_tool.ok() && by_id.ok());
  EXPECT_EQ(*by_tool, *by_id);
  EXPECT_EQ(json::to_compact(*by_id),
            R"({"action":"Valider · Démarrer les services","action_id":"docker_up",)"
            R"("arguments":["app/compose.yml"],"file":"app/compose.yml","impact":"Déploiement de l’application",)"
            R"("provider_firewall":"unknown","server":"Box","title":"Déployer avec Docker Compose","ufw_changed":false})");
  auto empty = build_remote_docker_preview("Box", body("docker_validate", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->as_object().find("file")->as_string(), "");
  EXPECT_EQ(json::to_compact(*empty->as_object().find("arguments")), R"([""])");

  struct Case {
    DockerBody b;
    const char* error;
  };
  const Case cases[] = {
      {body("Docker_up", "../x"), "Action distante non disponible dans cette version"},
      {body(" docker_up"), "Action distante non disponible dans cette version"},
      {body("docker_up", "/srv/compose.yml"), "Ce fichier Compose est refusé"},
      {body("docker_up", "a..b/compose.yml"), "Ce fichier Compose est refusé"},
      {body("docker_up", "http://x/compose.yml"), "Ce fichier Compose est refusé"},
  };
  for (const Case& c : cases) {
    auto r = build_remote_docker_preview("Box", c.b);
    ASSERT_FALSE(r.ok()) << c.b.action;
    EXPECT_EQ(r.message(), c.error) << c.b.action;
  }
}

}  // namespace
}  // namespace mvd
