// The facts a change is decided on, from the five preflight entries as the
// server answered them, including a preflight that stopped early.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "remote/admin/admin_runner.hpp"

namespace mvd {
namespace {

// Stands for a line that ran to its end. The status defaults to 0, so a case spells out a status
// only when the program failed, such as 127 from the shell for a missing program.
StepOutput out(std::string stdout_text, std::string stderr_text = "", std::optional<std::uint32_t> status = 0) {
  StepOutput s;
  s.output = {std::move(stdout_text), std::move(stderr_text), status};
  return s;
}
// A line cut off by its deadline has no exit status at all, which is not the same as a failing
// one.
StepOutput timed_out() {
  StepOutput s;
  s.timed_out = true;
  s.output.exit_status = std::nullopt;
  return s;
}

// The groups name sudo, yet the mode does not come from them: this same user gives password,
// non_interactive or none, depending on the sudo entry that follows.
const std::string kUser = "uid=1000(ana) gid=1000(ana) groups=1000(ana),27(sudo)";

TEST(PreflightFacts, FromTheEntries) {
  struct Case {
    const char* name;
    std::vector<StepOutput> entries;
    PreflightFacts expected;
  };
  // The second ID line contradicts the first, so each case built on this entry also needs the
  // first one to win.
  const StepOutput deb = out("NAME=\"Debian\"\nID=\"debian\"\nID=ubuntu\n");
  const StepOutput asks = out("", "sudo: a password is required\n", 1);
  // Shows both signs of a missing program, the status and the words. The two "ufw missing" cases
  // give one sign each.
  const StepOutput no_firewalld = out("", "sh: 1: firewall-cmd: not found\n", 127);
  const StepOutput ufw = out("Status: inactive\n");
  // Entries count by position: os-release, id, sudo, firewall-cmd, ufw. A shorter list is a
  // preflight that ended early, and facts without an entry stay at none or false, as for root with
  // three entries.
  const Case cases[] = {
      {"nothing ran", {}, {"", SudoMode::none, false, false}},
      {"password sudo, ufw, no firewalld", {deb, out(kUser), asks, no_firewalld, ufw},
       {"debian", SudoMode::password, false, true}},
      {"first ID line only, CR dropped, quotes and blanks trimmed",
       {out("ID_LIKE=debian\r\nID=\" ubuntu \"\r\nID=debian\n"), out(kUser), out(""), no_firewalld, ufw},
       {"ubuntu", SudoMode::non_interactive, false, true}},
      {"ID is case-sensitive and starts the line", {out(" ID=debian\nid=debian\n")}, {"", SudoMode::none, false, false}},
      {"root", {deb, out("uid=0(root) gid=0(root) groups=0(root)"), out("")}, {"debian", SudoMode::root, false, false}},
      {"firewall-cmd answering at all, not running included",
       {deb, out(kUser), asks, out("", "not running\n", 252), ufw}, {"debian", SudoMode::password, true, true}},
      {"ufw missing by status", {deb, out(kUser), asks, no_firewalld, out("", "", 127)},
       {"debian", SudoMode::password, false, false}},
      {"ufw missing by text", {deb, out(kUser), asks, no_firewalld, out("", "sh: ufw: NOT FOUND", 2)},
       {"debian", SudoMode::password, false, false}},
      {"stopped at the sudo check", {deb, out(kUser), timed_out()}, {"debian", SudoMode::none, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreflightFacts f = preflight_facts(c.entries);
    EXPECT_EQ(f.distribution_id, c.expected.distribution_id);
    EXPECT_EQ(f.mode, c.expected.mode);
    EXPECT_EQ(f.other_firewall_active, c.expected.other_firewall_active);
    EXPECT_EQ(f.ufw_available, c.expected.ufw_available);
  }
}

// The order matters as much as the text, since the cases above give their answers in this same
// order.
TEST(PreflightFacts, TheLinesAreReadOnlyInspectionLines) {
  EXPECT_EQ(admin_preflight_lines(),
            (std::vector<std::string>{"cat /etc/os-release", "id", "sudo -n true", "firewall-cmd --state", "ufw status"}));
}

}  // namespace
}  // namespace mvd
