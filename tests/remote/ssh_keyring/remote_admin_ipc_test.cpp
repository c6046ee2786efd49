// The administration, docker and proxy previews and the sudo forget through
// mvd-ipc: their exact answers, the body reader's refusals, and a forgotten
// sudo password gone from the cache and from the real Secret Service.
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "remote/admin/admin_requests.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh_fixture.hpp"

namespace mvd {
namespace {

class RemoteAdminIpc : public test::SshFixture {
 protected:
  bool keyring() const override { return true; }
  void SetUp() override {
    test::SshFixture::SetUp();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_FAIL() << "run through tests/support/with-secret-service";
  }
  static bool stored(const std::string& account) {
    auto read = platform::credential_read("Mirvalde", account);
    return !read || read->has_value();  // a failing store counts as "still there"
  }
};

TEST_F(RemoteAdminIpc, PreviewsAnswerTheirJson) {
  struct Case {
    const char* cmd;
    const char* args;
    std::string want;
  };
  const Case cases[] = {
      {"remote_admin_preview",
       R"({"server":"Box","body":{"action":"install_packages","packages":["git"," git ","curl"],)"
       R"("service_name":"","port":0,"protocol":"tcp","confirmed":false,"sudo_password":"s3cr3t","remember_sudo":false}})",
       ok(R"({"title":"Action distante","server":"Box","action":"Installation de 2","impact":"Installation de paquets",)"
          R"("items":["git","curl"],"risk":"package_change","action_id":"install_packages","arguments":["git","curl"],)"
          R"("sudo":"unavailable","provider_firewall":"unknown"})")},
      {"remote_admin_preview",
       R"({"server":"Box","body":["open_port",[],"",53,"udp",false,"",false]})",
       ok(R"({"title":"Action distante","server":"Box","action":"Ouvrir le port UDP 53",)"
          R"("impact":"Modification du pare-feu du serveur","items":["53/udp"],"risk":"firewall_change",)"
          R"("action_id":"open_port","arguments":["53/udp"],"sudo":"unavailable","provider_firewall":"unknown"})")},
      {"remote_admin_preview", R"({"server":"Box","body":{"action":"open_port","port":0,"protocol":"TCP","confirmed":false}})",
       error("Port refusé")},
      {"remote_admin_preview", R"({"server":"Box","body":{"action":"reboot","confirmed":false}})",
       error("Action distante non disponible dans cette version")},
      {"remote_docker_preview", R"({"server":"Box","body":{"action":"remote_docker_down","compose_path":"compose.yml",)"
                                R"("pull":true,"build":true,"service":"","tail":100,"confirmed":false}})",
       ok(R"({"action":"Mettre hors ligne","action_id":"docker_down","arguments":["compose.yml"],"file":"compose.yml",)"
          R"("impact":"Arrêt des conteneurs, sans suppression des volumes","provider_firewall":"unknown",)"
          R"("server":"Box","title":"Déployer avec Docker Compose","ufw_changed":false})")},
      {"remote_docker_preview", R"({"server":"Box","body":{"action":"docker_up","compose_path":"/srv/compose.yml"}})",
       error("Ce fichier Compose est refusé")},
      {"remote_proxy_preview", R"({"server":"Box","body":["proxy_create","nginx","App.Example.com ",3000,false]})",
       ok(R"({"action":"Configurer","action_id":"proxy_create","arguments":["app.example.com"],)"
          R"("hostname":"app.example.com",)"
          R"("impact":"Création d'un fragment HTTP géré par MVD. Le pare-feu et le DNS ne changent pas.",)"
          R"("provider_firewall":"unknown","proxy":"nginx","server":"Box","title":"Configurer le reverse proxy",)"
          R"("ufw_changed":false,"upstream":"127.0.0.1:3000"})")},
      {"remote_proxy_preview", R"({"server":"Box","body":{"action":"proxy_list"}})",
       ok(R"({"action_id":"proxy_list","provider_firewall":"unknown","server":"Box","title":"Web"})")},
      {"remote_proxy_preview", R"({"server":"Box","body":{"action":"proxy_create","hostname":"localhost","upstream_port":80}})",
       error("Nom d'hôte refusé")},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.cmd, c.args), c.want) << c.args;
}

TEST_F(RemoteAdminIpc, UnreadableBodiesAreRefusedByTheReader) {
  const std::string admin = "invalid args `body` for command `remote_admin_preview`: ";
  const std::string docker = "invalid args `body` for command `remote_docker_preview`: ";
  const std::string proxy = "invalid args `body` for command `remote_proxy_preview`: ";
  struct Case {
    const char* cmd;
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {"remote_admin_preview", R"({"action":"refresh_packages"})", admin + "missing field `confirmed`"},
      {"remote_admin_preview", "7", admin + "invalid type: integer `7`, expected struct ApplyBody"},
      {"remote_admin_preview", R"({"action":"open_port","port":70000,"confirmed":false})",
       admin + "invalid value: integer `70000`, expected u16"},
      {"remote_admin_preview", R"({"action":"open_port","port":-1,"confirmed":false})",
       admin + "invalid value: integer `-1`, expected u16"},
      {"remote_docker_preview", R"({"action":"docker_logs","tail":70000})",
       docker + "invalid value: integer `70000`, expected u16"},
      {"remote_proxy_preview", R"({"action":"proxy_create","upstream_port":1.5})",
       proxy + "invalid type: floating point `1.5`, expected u16"},
      {"remote_proxy_preview", R"({"hostname":"a.b"})", proxy + "missing field `action`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ask(c.cmd, std::string(R"({"server":"Box","body":)") + c.body + "}"), error(c.want)) << c.body;
}

TEST_F(RemoteAdminIpc, ForgetSudoDropsTheStoredPassword) {
  ASSERT_TRUE(save_sudo_secret("fs-1", platform::SecretText("kept"), true).ok());
  ASSERT_TRUE(stored("ssh-sudo-fs-1"));
  EXPECT_EQ(ask("remote_admin_forget_sudo", R"({"workspace":"ssh:ssh:fs-1"})"), ok("null"));
  EXPECT_FALSE(stored("ssh-sudo-fs-1"));
  EXPECT_EQ(ask("remote_admin_forget_sudo", R"({"workspace":""})"), ok("null"));
}

TEST_F(RemoteAdminIpc, ForgetSudoDropsTheCachedPassword) {
  ASSERT_TRUE(save_sudo_secret("fs-2", platform::SecretText("for now"), false).ok());
  ASSERT_TRUE(load_sudo_secret("fs-2").has_value());
  // Only every leading prefix goes: a padded id names another profile.
  remote_admin_forget_sudo(" ssh:fs-2");
  ASSERT_TRUE(load_sudo_secret("fs-2").has_value());
  remote_admin_forget_sudo("ssh:ssh:fs-2");
  EXPECT_FALSE(load_sudo_secret("fs-2").has_value());
}

}  // namespace
}  // namespace mvd
