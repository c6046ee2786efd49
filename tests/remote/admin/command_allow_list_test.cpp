// The allow-list every changing line passes: each admitted form and the
// variations of it that must be refused, the sudo forms, the whole-plan
// check and the password mask.
#include "remote/admin/command_allow_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/admin/docker_requests.hpp"

namespace mvd {
namespace {

const std::string kCompose = "docker compose -f /srv/app/compose.yml ";
const std::string kApt = "env DEBIAN_FRONTEND=noninteractive apt-get ";
const std::string kCurl = "curl -sS -o /dev/null -D - --max-time 10 --header Host:";
constexpr const char* kRefusedText = "Action distante non disponible dans cette version";

TEST(CommandAllowList, AdmitsTheFixedFormsOnly) {
  struct Case {
    std::string line;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // Inspection lines, only as they are.
      {"uname -srm", true},
      {"docker version --format '{{.Client.Version}}'", true},
      {"docker version --format {{.Client.Version}}", false},
      {"sudo -n -- uname -srm", false},
      {"uname -srm ", false},
      // Package index and installs: the noninteractive forms alone.
      {kApt + "update", true},
      {"sudo -n -- " + kApt + "update", true},
      {"sudo -S -p x -- " + kApt + "update", true},
      {"sudo -n -- sudo -n -- " + kApt + "update", false},
      {" " + kApt + "update", false},
      {kApt + "update ", false},
      {"apt-get update", false},
      {"sudo -n -- apt-get update", false},
      {"apt-get install --yes -- git", false},
      {kApt + "install --yes -- git curl", true},
      {"sudo -n -- " + kApt + "install --yes -- git", true},
      {"sudo -S -p x -- " + kApt + "install --yes -- g++ libc6-dev", true},
      {kApt + "install --yes -- ", false},
      {kApt + "install --yes -- git  curl", false},
      {kApt + "install --yes -- git ", false},
      {kApt + "install --yes -- Git", false},
      {kApt + "install --yes -- git;id", false},
      {kApt + "upgrade", false},
      // Services.
      {"systemctl start -- nginx.service", true},
      {"sudo -S -p x -- systemctl show -p LoadState --value -- nginx", true},
      {"sudo -n -- systemctl is-enabled -- getty@tty1", true},
      {"systemctl start -- ../x", false},
      {"systemctl restart -- nginx --now", false},
      {"systemctl stop -- ", false},
      {"systemctl mask -- nginx", false},
      // Package checks.
      {"dpkg -s nginx", true},
      {"dpkg -s Nginx", false},
      {"dpkg -s nginx curl", false},
      // Firewall rules.
      {"ufw status", true},
      {"sudo -S -p x -- ufw status", true},
      {"ufw allow +80/tcp", true},
      {"ufw allow 65535/udp", true},
      {"sudo -n -- ufw delete allow 8080/tcp", true},
      {"ufw allow 0/tcp", false},
      {"ufw allow 65536/tcp", false},
      {"ufw allow 99999999999/tcp", false},
      {"ufw allow 80/TCP", false},
      {"ufw allow 80", false},
      {"ufw allow 80/tcp comment", false},
      {"ufw allow -80/tcp", false},
      {"ufw allow +/tcp", false},
      {"ufw allow 80/tcp/udp", false},
      {"ufw disable", false},
      // Docker compose.
      {kCompose + "up -d", true},
      {"sudo -n -- " + kCompose + "up -d", true},
      {kCompose + "config", true},
      {kCompose + docker_status_subcommand(), true},
      {kCompose + "logs --no-color --tail 20 web", true},
      {kCompose + "logs --no-color --tail +500", true},
      {kCompose + "up -d --build", false},
      {kCompose + "down -v", false},
      {kCompose + "down --volumes", false},
      {kCompose + "logs --no-color --tail 0", false},
      {kCompose + "logs --no-color --tail 501", false},
      {kCompose + "logs --no-color --tail 20 ", false},
      {kCompose + "logs --no-color --tail 20 web db", false},
      {"docker compose -f srv/app/compose.yml up -d", false},
      {"docker compose -f /srv/app/compose.yml.bak up -d", false},
      {kCompose + "up -d;id", false},
      {"docker compose -f /srv/prune/compose.yml up -d", false},
      {"docker compose -f /srv/app/compose.yml", false},
      {kCompose + "ps", false},
      {"docker run alpine", false},
      // Reverse proxy checks.
      {"systemctl reload -- caddy", true},
      {"sudo -n -- systemctl reload -- nginx", true},
      {"systemctl reload -- caddy; id", false},
      {"nginx -t", true},
      {"nginx -t && x", false},
      {"certbot renew", false},
      {"caddy validate --config /etc/caddy/Caddyfile", true},
      {"caddy validate --config /etc/caddy/mvd-managed/mvd-app.example.com.caddy", true},
      {"caddy validate --config /etc/nginx/mvd-managed/mvd-app.example.com.conf", false},
      {"caddy validate --config /etc/caddy/mvd-managed/mvd-../x.caddy", false},
      {kCurl + "app.example.com http://127.0.0.1/", true},
      {kCurl + "app443.example.com http://127.0.0.1/", false},
      {kCurl + "App.example.com http://127.0.0.1/", false},
      {kCurl + "app.example.com http://127.0.0.1/x", false},
      {kCurl + "app.example.com  http://127.0.0.1/", false},
      {kCurl + "app.example.com", false},
      // Anything else.
      {"", false},
      {"rm -rf /", false},
      {"sudo -n -- ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_command_allowed(c.line), c.allowed) << "[" << c.line << "]";
}

TEST(CommandAllowList, ManagedFragmentPaths) {
  struct Case {
    const char* path;
    bool managed;
  };
  const Case cases[] = {
      {"/etc/nginx/mvd-managed/mvd-app.example.com.conf", true},
      {"/etc/caddy/mvd-managed/mvd-app.example.com.caddy", true},
      {"/etc/nginx/mvd-managed/mvd-app.example.com.caddy", false},
      {"/etc/caddy/mvd-managed/app.example.com.caddy", false},
      {"/etc/caddy/mvd-managed/mvd-App.example.com.caddy", false},
      {"/etc/caddy/mvd-managed/mvd-localhost.caddy", false},
      {"/etc/caddy/mvd-managed/mvd-a..b.caddy", false},
      {"/etc/caddy/mvd-managed/../mvd-app.example.com.caddy", false},
      {"/etc/caddy/other/mvd-app.example.com.caddy", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_managed_fragment_path(c.path), c.managed) << c.path;
}

TEST(CommandAllowList, SudoModeAndWrap) {
  struct Case {
    SudoStatus status;
    SudoMode mode;
  };
  const Case cases[] = {
      {{.available = true, .noninteractive_allowed = true, .root = true}, SudoMode::root},
      {{.available = true, .noninteractive_allowed = true}, SudoMode::non_interactive},
      {{.available = true}, SudoMode::password},
      {{.password_required = true}, SudoMode::password},
      {{}, SudoMode::none},
  };
  for (const Case& c : cases) EXPECT_EQ(sudo_mode_from_status(c.status), c.mode);

  EXPECT_EQ(*sudo_wrap(SudoMode::non_interactive, "ufw status"), "sudo -n -- ufw status");
  EXPECT_EQ(*sudo_wrap(SudoMode::password, "ufw status"), "sudo -S -p x -- ufw status");
  EXPECT_EQ(*sudo_wrap(SudoMode::root, "ufw status"), "ufw status");
  EXPECT_EQ(*sudo_wrap(SudoMode::none, "ufw status"), "ufw status");
  // An inspection line is admitted only bare.
  EXPECT_EQ(sudo_wrap(SudoMode::non_interactive, "uname -srm").message(), kRefusedText);
  EXPECT_EQ(sudo_wrap(SudoMode::root, "ufw allow 0/tcp").message(), kRefusedText);
}

std::vector<MutationStep> steps(std::size_t count, const std::string& command = "ufw status", bool password = false) {
  return std::vector<MutationStep>(count, MutationStep{command, std::chrono::seconds(20), password});
}

TEST(CommandAllowList, MutationSteps) {
  const platform::SecretText none;
  struct Case {
    const char* what;
    std::vector<MutationStep> steps;
    std::string password;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"one step", steps(1), "", true},
      {"forty steps", steps(40), "hunter2", true},
      {"no step", steps(0), "", false},
      {"forty-one steps", steps(41), "", false},
      {"a refused line", {{"ufw status", {}, false}, {"ufw disable", {}, false}}, "", false},
      {"password step under -S", steps(1, "sudo -S -p x -- ufw status", true), "hunter2", true},
      {"password step under -n", steps(1, "sudo -n -- ufw status", true), "hunter2", false},
      {"password step without sudo", steps(1, "ufw status", true), "hunter2", false},
      {"password in a package name", steps(1, "sudo -S -p x -- dpkg -s git", true), "gi", false},
      {"password in the prefix", steps(1, "sudo -S -p x -- ufw status", true), "x", false},
      {"password in no line", steps(1, "sudo -S -p x -- ufw status", true), "Zz9", true},
  };
  for (const Case& c : cases) {
    const Result<void> checked = check_mutation_steps(c.steps, platform::SecretText(c.password));
    EXPECT_EQ(checked.ok(), c.ok) << c.what;
    if (!checked.ok()) EXPECT_EQ(checked.message(), kRefusedText) << c.what;
  }
}

TEST(CommandAllowList, MaskSudoPassword) {
  const std::string bullets = "\u2022\u2022\u2022\u2022";
  struct Case {
    const char* text;
    const char* password;
    std::string masked;
  };
  const Case cases[] = {
      {"hunter2hunter2", "hunter2", bullets + bullets},
      {"[sudo] x: hunter2\n", "hunter2", "[sudo] x: " + bullets + "\n"},
      {"aaa", "aa", bullets + "a"},
      {"nothing here", "hunter2", "nothing here"},
      {"hunter2", "", "hunter2"},
      {"", "hunter2", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mask_sudo_password(c.text, platform::SecretText(c.password)), c.masked) << c.text;
}

}  // namespace
}  // namespace mvd
