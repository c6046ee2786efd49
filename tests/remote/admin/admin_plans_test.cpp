// Admin plans (the exact lines, limits, phases and password flags per
// action and sudo form, and every refusal) and the judgment of a run's
// outputs into the result the user sees.
#include "remote/admin/admin_plans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvd {
namespace {

using std::chrono::seconds;

const std::string kBullets = "\u2022\u2022\u2022\u2022";
const std::string kApt = "env DEBIAN_FRONTEND=noninteractive apt-get ";

AdminAction refresh() { return {28, AdminRefresh{}}; }
AdminAction install(std::vector<std::string> names) { return {29, AdminInstall{std::move(names)}}; }
AdminAction service(RemoteCommandId id, std::string name) { return {id, AdminService{std::move(name)}}; }
AdminAction port(bool open, std::uint16_t number, AdminProtocol p = AdminProtocol::tcp) {
  return {static_cast<RemoteCommandId>(open ? 35 : 36), AdminPort{open, number, p}};
}

struct Step {
  std::string command;
  int limit;
  std::string phase;
  bool password;
  friend bool operator==(const Step&, const Step&) = default;
};

std::vector<Step> plain(const std::vector<AdminStep>& plan) {
  std::vector<Step> out;
  for (const AdminStep& s : plan)
    out.push_back({s.command, static_cast<int>(s.time_limit.count()), s.phase, s.needs_password});
  return out;
}

TEST(AdminPlans, ExactLinesAndLimits) {
  const std::string n = "sudo -n -- ", p = "sudo -S -p x -- ";
  struct Case {
    const char* what;
    AdminAction action;
    SudoMode mode;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"refresh, no sudo", refresh(), SudoMode::none, {{kApt + "update", 60, "mutate", false}}},
      {"refresh, root", refresh(), SudoMode::root, {{kApt + "update", 60, "mutate", false}}},
      {"refresh, -n", refresh(), SudoMode::non_interactive, {{n + kApt + "update", 60, "mutate", false}}},
      {"install git curl, password",
       install({"git", "curl"}),
       SudoMode::password,
       {{p + kApt + "install --yes -- git curl", 180, "mutate", true},
        {"dpkg -s git", 20, "verify", false},
        {"dpkg -s curl", 20, "verify", false}}},
      {"install git, -n",
       install({"git"}),
       SudoMode::non_interactive,
       {{n + kApt + "install --yes -- git", 180, "mutate", false}, {"dpkg -s git", 20, "verify", false}}},
      {"restart nginx, password",
       service(32, "nginx"),
       SudoMode::password,
       {{p + "systemctl show -p LoadState --value -- nginx", 20, "lookup", true},
        {p + "systemctl restart -- nginx", 20, "mutate", true},
        {p + "systemctl is-active -- nginx", 20, "verify", true}}},
      {"start nginx, root",
       service(30, "nginx"),
       SudoMode::root,
       {{"systemctl show -p LoadState --value -- nginx", 20, "lookup", false},
        {"systemctl start -- nginx", 20, "mutate", false},
        {"systemctl is-active -- nginx", 20, "verify", false}}},
      {"stop getty@tty1, -n",
       service(31, "getty@tty1"),
       SudoMode::non_interactive,
       {{n + "systemctl show -p LoadState --value -- getty@tty1", 20, "lookup", false},
        {n + "systemctl stop -- getty@tty1", 20, "mutate", false},
        {n + "systemctl is-active -- getty@tty1", 20, "verify", false}}},
      {"enable nginx, -n",
       service(33, "nginx"),
       SudoMode::non_interactive,
       {{n + "systemctl show -p LoadState --value -- nginx", 20, "lookup", false},
        {n + "systemctl enable -- nginx", 20, "mutate", false},
        {n + "systemctl is-enabled -- nginx", 20, "verify", false}}},
      {"disable nginx, password",
       service(34, "nginx"),
       SudoMode::password,
       {{p + "systemctl show -p LoadState --value -- nginx", 20, "lookup", true},
        {p + "systemctl disable -- nginx", 20, "mutate", true},
        {p + "systemctl is-enabled -- nginx", 20, "verify", true}}},
      {"open 8080/tcp, -n",
       port(true, 8080),
       SudoMode::non_interactive,
       {{n + "ufw allow 8080/tcp", 20, "mutate", false}, {n + "ufw status", 20, "verify", false}}},
      {"close 53/udp, password",
       port(false, 53, AdminProtocol::udp),
       SudoMode::password,
       {{p + "ufw delete allow 53/udp", 20, "mutate", true}, {p + "ufw status", 20, "verify", true}}},
  };
  for (const Case& c : cases) {
    auto plan = build_admin_plan("ubuntu", c.mode, c.action, false, true);
    ASSERT_TRUE(plan.ok()) << c.what << ": " << plan.message();
    EXPECT_EQ(plain(*plan), c.steps) << c.what;
  }
  // Thirty-two packages: the longest plan, 33 steps.
  std::vector<std::string> many;
  for (int i = 0; i < 32; ++i) many.push_back("pkg" + std::to_string(i));
  auto plan = build_admin_plan(" debian\n", SudoMode::root, install(many), false, true);
  ASSERT_TRUE(plan.ok()) << plan.message();
  EXPECT_EQ(plan->size(), 33u);
  EXPECT_EQ(plan->back().command, "dpkg -s pkg31");
}

TEST(AdminPlans, Refusals) {
  struct Case {
    const char* what;
    std::string distribution;
    SudoMode mode;
    AdminAction action;
    bool other_firewall;
    bool ufw;
    const char* error;
  };
  const char* sudo_needed = "Autorisation sudo requise";
  const char* unavailable = "Action distante non disponible dans cette version";
  const std::vector<Case> cases = {
      {"Debian capitalised", "Debian", SudoMode::root, refresh(), false, true,
       "Action d’administration non certifiée pour cette distribution"},
      {"no distribution", "", SudoMode::root, refresh(), false, true,
       "Action d’administration non certifiée pour cette distribution"},
      {"install, no sudo", "ubuntu", SudoMode::none, install({"git"}), false, true, sudo_needed},
      {"restart, no sudo", "ubuntu", SudoMode::none, service(32, "nginx"), false, true, sudo_needed},
      {"open, no sudo", "ubuntu", SudoMode::none, port(true, 80), false, true, sudo_needed},
      {"unattended-upgrades", "ubuntu", SudoMode::root, install({"unattended-upgrades"}), false, true, unavailable},
      {"other firewall before ufw", "ubuntu", SudoMode::root, port(true, 80), true, false,
       "Un autre pare-feu est actif. Aucune règle n’a été changée."},
      {"other firewall, no sudo", "ubuntu", SudoMode::none, port(false, 80), true, true,
       "Un autre pare-feu est actif. Aucune règle n’a été changée."},
      {"no ufw", "debian", SudoMode::root, port(true, 80), false, false, "UFW n’est pas disponible"},
      {"port 0", "debian", SudoMode::root, port(true, 0), false, true, "Port refusé"},
      {"bad service", "debian", SudoMode::root, service(30, "../x"), false, true, "Nom de service refusé"},
      {"bad package", "debian", SudoMode::root, install({"Git"}), false, true, "Nom de paquet refusé"},
  };
  for (const Case& c : cases) {
    auto plan = build_admin_plan(c.distribution, c.mode, c.action, c.other_firewall, c.ufw);
    ASSERT_FALSE(plan.ok()) << c.what;
    EXPECT_EQ(plan.message(), c.error) << c.what;
    // The page asks for the password by the code alone.
    EXPECT_EQ(plan.error().code == "ssh.admin.sudo_needed", c.error == std::string_view(sudo_needed)) << c.what;
  }
  // The firewall facts concern port actions only.
  EXPECT_TRUE(build_admin_plan("ubuntu", SudoMode::root, service(30, "nginx"), true, false).ok());
}

StepOutput out(std::string stdout_text, std::string stderr_text = "", std::optional<std::uint32_t> status = 0) {
  return {RemoteCommandOutput{std::move(stdout_text), std::move(stderr_text), status}, false};
}
StepOutput timed_out() { return {RemoteCommandOutput{"", "", std::nullopt}, true}; }

std::vector<AdminStep> plan_of(const AdminAction& action, SudoMode mode = SudoMode::password) {
  auto plan = build_admin_plan("ubuntu", mode, action, false, true);
  EXPECT_TRUE(plan.ok()) << plan.message();
  return plan.ok() ? *plan : std::vector<AdminStep>{};
}

const char* kUfwHeader =
    "Status: active\n\nTo                         Action      From\n--                         ------      ----\n";

TEST(AdminEvaluation, Outcomes) {
  using S = RemoteActionStatus;
  const std::string installed = "Package: git\nStatus: install ok installed\n";
  struct Case {
    const char* what;
    AdminAction action;
    std::vector<StepOutput> outputs;
    S status;
    const char* summary;
    std::vector<std::string> installed;
    std::vector<std::string> failed;
    std::string excerpt;  // empty: not looked at
  };
  const std::vector<Case> cases = {
      {"refresh exits 0", refresh(), {out("Hit:1 http://archive", "", 0)}, S::success, "Vérifié", {}, {}, ""},
      {"refresh exits 100", refresh(), {out("", "E: could not", 100)}, S::failed, "L’action a échoué", {}, {}, ""},
      {"unknown service foo",
       service(30, "foo"),
       {out("not-found\n"), out("", "Failed to start foo.service: Unit foo.service not found.", 5),
        out("inactive\n", "", 3)},
       S::failed,
       "Ce service est introuvable",
       {},
       {},
       "not-found\n "},
      {"empty lookup",
       service(30, "foo"),
       {out(""), out(""), out("active")},
       S::failed,
       "Ce service est introuvable",
       {},
       {},
       ""},
      {"lookup without systemctl",
       service(30, "foo"),
       {out("loaded", "", 127), out(""), out("active")},
       S::failed,
       "Ce service est introuvable",
       {},
       {},
       ""},
      {"started", service(30, "nginx"), {out("loaded\n"), out(""), out("active\n")}, S::success, "Vérifié", {}, {}, ""},
      {"activating is not active",
       service(30, "nginx"),
       {out("loaded\n"), out(""), out("activating\n")},
       S::failed,
       "L’action a échoué",
       {},
       {},
       ""},
      {"stopped, state on stderr",
       service(31, "nginx"),
       {out("loaded\n"), out(""), out("", "inactive\n", 3)},
       S::success,
       "Vérifié",
       {},
       {},
       ""},
      {"enabled",
       service(33, "nginx"),
       {out("loaded\n"), out(""), out("enabled\n")},
       S::success,
       "Vérifié",
       {},
       {},
       ""},
      {"disable left it enabled",
       service(34, "nginx"),
       {out("loaded\n"), out(""), out("enabled\n")},
       S::failed,
       "L’action a échoué",
       {},
       {},
       ""},
      {"open, rule listed",
       port(true, 8080),
       {out("Rule added"), out(std::string(kUfwHeader) + "8080/tcp ALLOW Anywhere\n")},
       S::success,
       "Vérifié",
       {},
       {},
       ""},
      {"close of a rule that was not there",
       port(false, 8080),
       {out("", "Could not delete non-existent rule", 1), out(std::string(kUfwHeader) + "22/tcp ALLOW Anywhere\n")},
       S::success,
       "Vérifié",
       {},
       {},
       ""},
      {"one of two installed",
       install({"git", "curl"}),
       {out("Setting up git"), out(installed), out("", "dpkg-query: package 'curl' is not installed", 1)},
       S::partial,
       "Résultat partiel",
       {"git"},
       {"curl"},
       ""},
      {"none installed",
       install({"git", "curl"}),
       {out("E: Unable to locate package", "", 100), out("", "not installed", 1), out("", "not installed", 1)},
       S::failed,
       "L’action a échoué",
       {},
       {"git", "curl"},
       ""},
      {"both installed",
       install({"git", "curl"}),
       {out(""), out(installed), out("", installed)},
       S::success,
       "Vérifié",
       {"git", "curl"},
       {},
       ""},
      {"install timed out", install({"git", "curl"}), {timed_out()}, S::timeout, "Délai dépassé.", {}, {}, " "},
      {"service timed out after its lookup",
       service(32, "nginx"),
       {out("loaded"), timed_out()},
       S::timeout,
       "Délai dépassé.",
       {},
       {},
       "loaded   "},
      {"mutate needs a password although verify passes",
       port(true, 80),
       {out("", "sudo: a password is required", 1), out(std::string(kUfwHeader) + "80/tcp ALLOW Anywhere\n")},
       S::permission_denied,
       "Accès refusé",
       {},
       {},
       ""},
      {"mutate refused by the system",
       install({"git"}),
       {out("", "E: Could not open lock file - open (13: Permission denied)", 100), out("", installed)},
       S::permission_denied,
       "Accès refusé",
       {},
       {},
       ""},
  };
  for (const Case& c : cases) {
    const AdminApplyResult r =
        evaluate_admin_run(c.action, plan_of(c.action), c.outputs, platform::SecretText("s3cret"));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.summary, c.summary) << c.what;
    EXPECT_EQ(r.installed, c.installed) << c.what;
    EXPECT_EQ(r.failed, c.failed) << c.what;
    EXPECT_EQ(r.verified, c.status == S::success) << c.what;
    if (!c.excerpt.empty()) EXPECT_EQ(r.excerpt, c.excerpt) << c.what;
    EXPECT_FALSE(r.sudo_password_refused) << c.what;
  }
}

TEST(AdminEvaluation, UfwRulesOnTheirOwnLine) {
  using S = RemoteActionStatus;
  struct Case {
    const char* what;
    bool open;
    std::uint16_t port;
    std::string status_lines;
    S status;
  };
  const std::vector<Case> cases = {
      {"8080 denied while 22 is allowed", true, 8080, "8080/tcp DENY Anywhere\n22/tcp ALLOW Anywhere\n", S::failed},
      {"8080 listed, open 80", true, 80, "8080/tcp ALLOW Anywhere\n", S::failed},
      {"8080 listed, close 80", false, 80, "8080/tcp ALLOW Anywhere\n", S::success},
      {"80 on IPv6 only", true, 80, "80/tcp (v6) ALLOW Anywhere (v6)\n", S::success},
      {"ALLOW IN of verbose", true, 80, "80/tcp                     ALLOW IN    Anywhere\n", S::success},
      {"outbound rule only", true, 80, "80/tcp ALLOW OUT Anywhere\n", S::failed},
      {"close, rule still there", false, 80, "80/tcp ALLOW Anywhere\r\n", S::failed},
      {"ufw inactive", true, 80, "Status: inactive\n", S::failed},
  };
  for (const Case& c : cases) {
    const AdminAction action = port(c.open, c.port);
    const AdminApplyResult r = evaluate_admin_run(
        action, plan_of(action), {out("Rule added"), out(std::string(kUfwHeader) + c.status_lines)}, {});
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  EXPECT_TRUE(ufw_rule_present("80/tcp", "  80/tcp ALLOW Anywhere"));
  EXPECT_FALSE(ufw_rule_present("80/tcp", "80/tcp"));
  EXPECT_FALSE(ufw_rule_present("80/tcp", "80/tcp (v6)"));
  EXPECT_FALSE(ufw_rule_present("80/tcp", "# 80/tcp ALLOW Anywhere"));
}

TEST(AdminEvaluation, SudoRefusalIsReportedAsOne) {
  using S = RemoteActionStatus;
  struct Case {
    const char* what;
    AdminAction action;
    std::vector<StepOutput> outputs;
    bool password_refused;
    std::string excerpt;
  };
  const std::vector<Case> cases = {
      {"wrong password at the lookup",
       service(32, "nginx"),
       {out("", "Sorry, try again.\nsudo: 1 incorrect password attempt", 1),
        out("", "Sorry, try again.\nsudo: 1 incorrect password attempt", 1),
        out("", "Sorry, try again.\nsudo: 1 incorrect password attempt", 1)},
       true,
       " Sorry, try again.\nsudo: 1 incorrect password attempt"},
      {"no password allowed at the lookup",
       service(32, "nginx"),
       {out("", "sudo: a password is required", 1), out("", "sudo: a password is required", 1),
        out("", "sudo: a password is required", 1)},
       false,
       " sudo: a password is required"},
      {"wrong password at the mutate step",
       port(true, 80),
       {out("", "sudo: 1 incorrect password attempt", 1), out("", "sudo: 1 incorrect password attempt", 1)},
       true,
       " sudo: 1 incorrect password attempt"},
  };
  for (const Case& c : cases) {
    const AdminApplyResult r =
        evaluate_admin_run(c.action, plan_of(c.action), c.outputs, platform::SecretText("s3cret"));
    EXPECT_EQ(r.status, S::permission_denied) << c.what;
    EXPECT_EQ(r.summary, "Accès refusé") << c.what;
    EXPECT_EQ(r.excerpt, c.excerpt) << c.what;
    EXPECT_EQ(r.sudo_password_refused, c.password_refused) << c.what;
  }
  // A later step that says so still tells the caller to forget the password.
  const AdminAction action = install({"git"});
  const AdminApplyResult r = evaluate_admin_run(
      action, plan_of(action), {out("Setting up git"), out("", "Sorry, try again.", 1)}, platform::SecretText("pw"));
  EXPECT_EQ(r.status, S::failed);
  EXPECT_TRUE(r.sudo_password_refused);
}

TEST(AdminEvaluation, PasswordNeverShown) {
  const AdminAction action = service(32, "nginx");
  const platform::SecretText password("Vérifi");
  const AdminApplyResult r = evaluate_admin_run(
      action, plan_of(action), {out("loaded"), out("[sudo] Vérifi\n"), out("active", "echo Vérifi")}, password);
  EXPECT_EQ(r.status, RemoteActionStatus::success);
  EXPECT_EQ(r.summary, kBullets + "é");
  EXPECT_EQ(r.excerpt, "loaded  [sudo] " + kBullets + "\n  active echo " + kBullets);
  EXPECT_EQ(r.excerpt.find("Vérifi"), std::string::npos);
}

TEST(AdminEvaluation, ExcerptMasksBeforeTheCut) {
  const platform::SecretText password("hunter2");
  // The password straddles the 400th character: masked whole, then cut.
  const std::string head(398, 'a');
  const std::string excerpt =
      admin_output_excerpt({out(head + "hunter2 tail"), out(std::string(20000, 'b'))}, password);
  EXPECT_EQ(excerpt, head + "\u2022\u2022");
  // A long password many times over: 400 characters of bullets.
  const std::string long_password(40, 'q');
  std::string repeated;
  for (int i = 0; i < 150; ++i) repeated += long_password;
  std::string four_hundred_bullets;
  for (int i = 0; i < 400; ++i) four_hundred_bullets += "\u2022";
  EXPECT_EQ(admin_output_excerpt({out(repeated)}, platform::SecretText(long_password)), four_hundred_bullets);
  // 400 characters, not bytes.
  std::string e_acute;
  for (int i = 0; i < 500; ++i) e_acute += "é";
  EXPECT_EQ(admin_output_excerpt({out(e_acute)}, {}), e_acute.substr(0, 800));
  EXPECT_EQ(admin_output_excerpt({out("a", "b"), out("c", "d")}, {}), "a b c d");
}

TEST(AdminEvaluation, JsonKeysInOrder) {
  const AdminAction action = install({"git", "curl"});
  const AdminApplyResult r = evaluate_admin_run(
      action, plan_of(action), {out(""), out("install ok installed"), out("")}, platform::SecretText("pw"));
  EXPECT_EQ(admin_apply_result_to_json(r),
            R"({"status":"partial","summary":"Résultat partiel","installed":["git"],"failed":["curl"],)"
            R"("verified":false,"provider_firewall":"unknown","excerpt":"  install ok installed   ",)"
            R"("action_id":"install_packages","arguments":["git","curl"]})");
  const AdminAction open = port(true, 8080);
  const AdminApplyResult opened =
      evaluate_admin_run(open, plan_of(open), {out(""), out("8080/tcp ALLOW Anywhere")}, {});
  EXPECT_EQ(admin_apply_result_to_json(opened),
            R"({"status":"success","summary":"Vérifié","installed":[],"failed":[],"verified":true,)"
            R"("provider_firewall":"unknown","excerpt":"  8080/tcp ALLOW Anywhere ","action_id":"open_port",)"
            R"("arguments":["8080/tcp"]})");
  const AdminApplyResult refreshed = evaluate_admin_run(refresh(), plan_of(refresh()), {out("")}, {});
  EXPECT_NE(admin_apply_result_to_json(refreshed).find(R"("action_id":"refresh_packages","arguments":[])"),
            std::string::npos);
}

}  // namespace
}  // namespace mvd
