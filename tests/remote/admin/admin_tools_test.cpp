// The agent's administration tools: the order of their checks, the reading
// of the model's arguments, and the record they answer with.
#include <gtest/gtest.h>

#include <string>

#include "records/json/parse.hpp"
#include "remote/admin/admin_tools.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

constexpr const char* kWorkspace = "ssh:tools-box";

class AdminTools : public ::testing::Test {
 protected:
  void SetUp() override { set_ssh_connected("tools-box", true); }
  void TearDown() override { forget_ssh_connected("tools-box"); }

  static workspace::WorkspaceToolResult call(const char* tool, const char* arguments,
                                             std::string_view ws = kWorkspace) {
    auto args = json::parse(arguments);
    EXPECT_TRUE(args.ok()) << arguments;
    return handle_remote_admin_tool(ws, tool, *args);
  }
};

TEST_F(AdminTools, TheNineNames) {
  for (const char* tool : {"remote_refresh_packages", "remote_install_packages", "remote_start_service",
                           "remote_stop_service", "remote_restart_service", "remote_enable_service",
                           "remote_disable_service", "remote_open_port", "remote_close_port"})
    EXPECT_TRUE(is_remote_admin_tool(tool)) << tool;
  for (const char* other : {"refresh_packages", "Remote_open_port", "remote_open_port ", "remote_docker_up", ""})
    EXPECT_FALSE(is_remote_admin_tool(other)) << other;
}

TEST_F(AdminTools, RefusalsNameTheFamily) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* reason;
  };
  const Case cases[] = {
      {"remote_refresh_packages", R"({"workspace_id":"ssh:tools-box","x":1})",
       "Action distante non disponible dans cette version"},
      {"remote_open_port", R"({"workspace_id":"ssh:other"})", "Inspection distante non disponible pour un workspace local"},
      {"remote_open_port", R"({"workspace_id":" ssh:tools-box"})",
       "Inspection distante non disponible pour un workspace local"},
      {"remote_open_port", R"({"port":"22","protocol":"tcp"})", "Port refusé"},
      {"remote_open_port", R"({"port":22.5,"protocol":"tcp"})", "Port refusé"},
      {"remote_close_port", R"({"port":-1,"protocol":"tcp"})", "Port refusé"},
      {"remote_close_port", R"({"port":65536,"protocol":"tcp"})", "Port refusé"},
      {"remote_close_port", R"({"protocol":"tcp"})", "Port refusé"},
      {"remote_open_port", R"({"port":0,"protocol":"TCP"})", "Port refusé"},
      {"remote_open_port", R"({"port":22,"protocol":"TCP"})", "Protocole refusé"},
      {"remote_open_port", R"({"port":22})", "Protocole refusé"},
      {"remote_stop_service", R"({"service_name":7})", "Nom de service refusé"},
      {"remote_stop_service", R"({"service_name":"a/b"})", "Nom de service refusé"},
      {"remote_install_packages", R"({"packages":"git"})", "Nom de paquet refusé"},
      {"remote_install_packages", R"({"packages":[1,2]})", "Nom de paquet refusé"},
      {"remote_install_packages", R"({"packages":["git","git;id"]})", "Nom de paquet refusé"},
  };
  for (const Case& c : cases) {
    auto r = call(c.tool, c.arguments);
    EXPECT_EQ(r.tool, "remote_admin") << c.tool << " " << c.arguments;
    EXPECT_EQ(r.reason, c.reason) << c.tool << " " << c.arguments;
    EXPECT_FALSE(r.ok || r.executed || r.mutated || r.truncated);
    EXPECT_TRUE(r.text.empty());
  }
}

TEST_F(AdminTools, WorkspaceChecksComeBeforeTheArguments) {
  // A bad port on a local folder or a disconnected profile is not looked at.
  auto local = call("remote_open_port", R"({"port":"x"})", "/home/me/project");
  EXPECT_EQ(local.reason, "Inspection distante non disponible pour un workspace local");
  for (const char* tool : {"remote_refresh_packages", "remote_install_packages", "remote_restart_service",
                           "remote_open_port"}) {
    auto off = call(tool, R"({"port":"x","packages":3})", "ssh:not-connected");
    EXPECT_EQ(off.tool, "remote_admin");
    EXPECT_EQ(off.reason, "Déconnecté") << tool;
  }
}

TEST_F(AdminTools, PreviewsAnswerWithConfirmationRequired) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* text;
  };
  const Case cases[] = {
      {"remote_install_packages", R"({"workspace_id":"ssh:tools-box","packages":["git",3]})",
       R"({"title":"Action distante","server":"tools-box","action":"Installation de 1",)"
       R"("impact":"Installation de paquets","items":["git"],"risk":"package_change","action_id":"install_packages",)"
       R"("arguments":["git"],"sudo":"unavailable","provider_firewall":"unknown"})"},
      {"remote_open_port", R"({"port":22,"protocol":"tcp"})",
       R"({"title":"Action distante","server":"tools-box","action":"Ouvrir le port TCP 22",)"
       R"("impact":"Modification du pare-feu du serveur","items":["22/tcp"],"risk":"firewall_change",)"
       R"("action_id":"open_port","arguments":["22/tcp"],"sudo":"unavailable","provider_firewall":"unknown"})"},
      {"remote_refresh_packages", R"({"port":80})",
       R"({"title":"Action distante","server":"tools-box","action":"Actualiser l’index",)"
       R"("impact":"Actualisation de l’index des paquets","items":[],"risk":"package_change",)"
       R"("action_id":"refresh_packages","arguments":[],"sudo":"unavailable","provider_firewall":"unknown"})"},
      {"remote_disable_service", R"({"service_name":" nginx ","workspace_id":5})",
       R"({"title":"Action distante","server":"tools-box","action":"disable_service",)"
       R"("impact":"Modification d’un service","items":["nginx"],"risk":"service_change",)"
       R"("action_id":"disable_service","arguments":["nginx"],"sudo":"unavailable","provider_firewall":"unknown"})"},
  };
  for (const Case& c : cases) {
    auto r = call(c.tool, c.arguments);
    EXPECT_EQ(r.tool, c.tool);
    EXPECT_EQ(r.reason, "Confirmation requise") << c.tool;
    EXPECT_FALSE(r.ok || r.executed || r.mutated || r.truncated);
    EXPECT_EQ(r.text, c.text) << c.tool;
  }
  // Arguments that are no object are an empty one; a doubled prefix still
  // names the profile.
  set_ssh_connected("ssh:box2", true);
  auto doubled = call("remote_refresh_packages", "[1]", "ssh:ssh:box2");
  forget_ssh_connected("ssh:box2");
  EXPECT_EQ(doubled.reason, "Confirmation requise");
  EXPECT_NE(doubled.text.find(R"("server":"box2")"), std::string::npos) << doubled.text;
}

}  // namespace
}  // namespace mvd
