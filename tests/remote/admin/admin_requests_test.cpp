// Administration requests: the package, service, port and protocol rules,
// the order in which a request is refused, and the preview of each kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/admin/admin_requests.hpp"

namespace mvd {
namespace {

ApplyBody body(std::string action) {
  ApplyBody b;
  b.action = std::move(action);
  return b;
}

std::vector<std::string> names(int count, const char* stem = "pkg") {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

TEST(AdminRequests, NameRules) {
  struct Case {
    const char* name;
    bool package;
    bool service;
  };
  const Case cases[] = {
      {"git", true, true},          {"libc6-dev", true, true},   {"g++", true, false},
      {"a", false, true},           {"Git", false, true},        {"a..b", false, false},
      {"-git", false, false},       {"git;id", false, false},    {"$(id)", false, false},
      {"a`id`", false, false},      {"nginx --now", false, false}, {"ng inx", false, false},
      {"a/b", false, false},        {"getty@tty1", false, true}, {"", false, false},
      {"_x", false, false},         {"my_svc.d", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_package_name(c.name), c.package) << c.name;
    EXPECT_EQ(is_valid_service_name(c.name), c.service) << c.name;
  }
  EXPECT_TRUE(is_valid_package_name(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_package_name(std::string(65, 'a')));
  EXPECT_TRUE(is_valid_service_name(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_service_name(std::string(65, 'a')));
}

TEST(AdminRequests, PackageLists) {
  std::vector<std::string> reducing = names(32);
  reducing.push_back(" pkg0 ");
  reducing.push_back("pkg31");
  std::vector<std::string> one_bad = names(40);
  one_bad[39] = "Bad";
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;  // empty: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {{"git", " git ", "curl"}, {"git", "curl"}, ""},
      {names(33), {}, "Trop de paquets pour une seule action"},
      {reducing, names(32), ""},
      {one_bad, {}, "Nom de paquet refusé"},
      {{}, {}, "Nom de paquet refusé"},
      {{"git", "git;id"}, {}, "Nom de paquet refusé"},
  };
  for (const Case& c : cases) {
    auto r = validated_package_list(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.in.size();
      EXPECT_EQ(r.message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(AdminRequests, Protocols) {
  EXPECT_EQ(parse_admin_protocol("tcp"), AdminProtocol::tcp);
  EXPECT_EQ(parse_admin_protocol("udp"), AdminProtocol::udp);
  for (const char* other : {"TCP", "Udp", " tcp", "tcp ", "", "sctp"}) EXPECT_FALSE(parse_admin_protocol(other)) << other;
}

TEST(AdminRequests, RefusalsComeInTheirOrder) {
  struct Case {
    ApplyBody b;
    const char* error;
  };
  auto with = [](ApplyBody b, auto edit) {
    edit(b);
    return b;
  };
  const Case cases[] = {
      {body("Open_port"), "Action distante non disponible dans cette version"},
      {body(" refresh_packages"), "Action distante non disponible dans cette version"},
      {with(body("open_port"), [](ApplyBody& b) { b.port = 22, b.protocol = "TCP"; }), "Protocole refusé"},
      {with(body("close_port"), [](ApplyBody& b) { b.protocol = "TCP"; }), "Port refusé"},
      {with(body("restart_service"), [](ApplyBody& b) { b.service_name = "ng inx"; }), "Nom de service refusé"},
      {with(body("stop_service"), [](ApplyBody& b) { b.service_name = "a`id`"; }), "Nom de service refusé"},
      {with(body("start_service"), [](ApplyBody& b) { b.service_name = "nginx --now"; }), "Nom de service refusé"},
      {with(body("install_packages"), [](ApplyBody& b) { b.packages = {"$(id)"}; }), "Nom de paquet refusé"},
  };
  for (const Case& c : cases) {
    auto r = remote_admin_preview("srv", c.b);
    ASSERT_FALSE(r.ok()) << c.b.action;
    EXPECT_EQ(r.message(), c.error) << c.b.action;
  }
}

TEST(AdminRequests, PreviewsOfEachKind) {
  ApplyBody refresh = body("refresh_packages");
  refresh.packages = {"git"};
  refresh.service_name = "nginx";
  refresh.port = 80;
  ApplyBody install = body("install_packages");
  install.packages = {"git", " git ", "curl"};
  ApplyBody service = body("restart_service");
  service.service_name = " nginx ";
  ApplyBody open = body("open_port");
  open.port = 53;
  open.protocol = "udp";
  ApplyBody close = body("close_port");
  close.port = 8080;
  close.protocol = "tcp";
  struct Case {
    ApplyBody b;
    AdminPreview want;
  };
  auto preview = [](const char* action, const char* impact, std::vector<std::string> items, const char* risk,
                    const char* id) {
    return AdminPreview{"Action distante", "Box", action, impact, items, risk, id, items, "unavailable", "unknown"};
  };
  const Case cases[] = {
      {refresh, preview("Actualiser l’index", "Actualisation de l’index des paquets", {}, "package_change",
                        "refresh_packages")},
      {install, preview("Installation de 2", "Installation de paquets", {"git", "curl"}, "package_change",
                        "install_packages")},
      {service, preview("restart_service", "Modification d’un service", {"nginx"}, "service_change",
                        "restart_service")},
      {open, preview("Ouvrir le port UDP 53", "Modification du pare-feu du serveur", {"53/udp"}, "firewall_change",
                     "open_port")},
      {close, preview("Fermer le port TCP 8080", "Modification du pare-feu du serveur", {"8080/tcp"},
                      "firewall_change", "close_port")},
  };
  for (const Case& c : cases) {
    auto r = remote_admin_preview("Box", c.b);
    ASSERT_TRUE(r.ok()) << c.b.action << ": " << r.message();
    EXPECT_EQ(*r, c.want) << c.b.action;
  }
}

TEST(AdminRequests, ThePreviewChecksAnActionBuiltElsewhereAgain) {
  // An action that did not come through the request's rules.
  const AdminAction actions[] = {{29, AdminInstall{{"ok", "not ok"}}},
                                 {30, AdminService{"a;b"}},
                                 {35, AdminPort{true, 0, AdminProtocol::tcp}}};
  const char* errors[] = {"Nom de paquet refusé", "Nom de service refusé", "Port refusé"};
  for (std::size_t i = 0; i < std::size(actions); ++i) {
    auto r = build_remote_admin_preview("s", actions[i]);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.message(), errors[i]);
  }
}

TEST(AdminRequests, PreviewJsonKeepsItsKeyOrder) {
  ApplyBody b = body("open_port");
  b.port = 22;
  b.protocol = "tcp";
  b.sudo_password = platform::SecretText("hunter2");
  auto r = remote_admin_preview("Box", b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(remote_admin_preview_to_json(*r),
            R"({"title":"Action distante","server":"Box","action":"Ouvrir le port TCP 22",)"
            R"("impact":"Modification du pare-feu du serveur","items":["22/tcp"],"risk":"firewall_change",)"
            R"("action_id":"open_port","arguments":["22/tcp"],"sudo":"unavailable","provider_firewall":"unknown"})");
}

// The record readers as they meet a request's text: a key given twice is
// refused, the array form holds the eight values in order.
TEST(AdminRequests, BodyReader) {
  auto twice = codec::from_text<ApplyBody>(R"({"action":"refresh_packages","confirmed":false,"port":1,"port":2})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.message(), "duplicate field `port` at line 1 column 62");
  auto array = codec::from_text<ApplyBody>(R"(["stop_service",["git"],"cron",8,"udp",true,"pw",true])");
  ASSERT_TRUE(array.ok()) << array.message();
  EXPECT_EQ(array->service_name, "cron");
  EXPECT_EQ(array->packages, std::vector<std::string>{"git"});
  EXPECT_EQ(array->port, 8);
  EXPECT_EQ(array->sudo_password.view(), "pw");
  EXPECT_TRUE(array->confirmed && array->remember_sudo);
  auto least = codec::from_text<ApplyBody>(R"({"action":"x","confirmed":true,"other":1})");
  ASSERT_TRUE(least.ok()) << least.message();
  EXPECT_TRUE(least->packages.empty() && least->service_name.empty() && least->protocol.empty());
  EXPECT_EQ(least->port, 0);
  EXPECT_TRUE(least->sudo_password.view().empty());
  EXPECT_FALSE(least->remember_sudo);
}

TEST(AdminRequests, RisksOfTheTable) {
  EXPECT_EQ(admin_risk(0), "read_only");
  EXPECT_EQ(admin_risk(27), "read_only");
  EXPECT_EQ(admin_risk(28), "package_change");
  EXPECT_EQ(admin_risk(34), "service_change");
  EXPECT_EQ(admin_risk(36), "firewall_change");
}

TEST(AdminRequests, SshPrefixesGoButNothingElse) {
  EXPECT_EQ(without_ssh_prefixes("ssh:ssh:box"), "box");
  EXPECT_EQ(without_ssh_prefixes("box"), "box");
  EXPECT_EQ(without_ssh_prefixes(" ssh:box"), " ssh:box");
  EXPECT_EQ(without_ssh_prefixes("ssh:"), "");
  EXPECT_EQ(without_ssh_prefixes("SSH:box"), "SSH:box");
}

}  // namespace
}  // namespace mvd
