// The command table's lines, the quoting of remote command lines as the
// server's shell reads them back, and the report's JSON form.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "remote/admin/remote_command_table.hpp"

namespace mvd {
namespace {

// What /bin/sh hands a program for `line`: printf's arguments, each ended
// by a NUL byte.
std::vector<std::string> argv_through_sh(const std::string& line) {
  // printf reuses its format until the arguments run out, so each word gets its own end mark. A
  // NUL cannot occur inside an argument, so words holding blanks or newlines can still be told
  // apart.
  const std::string command = "printf '%s\\0' " + line;
  FILE* pipe = ::popen(command.c_str(), "r");
  // No case expects this word, so a missing shell fails the comparison with a readable reason.
  if (!pipe) return {"<no shell>"};
  std::string raw;
  char buf[256];
  // Appended by length, because the bytes contain NULs and a C string would end at the first one.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) raw.append(buf, n);
  ::pclose(pipe);
  std::vector<std::string> words;
  std::size_t start = 0;
  // For "df", NUL, "-Pk", NUL the cuts are at 0 to 2 and 3 to 6. Two marks in a row give an empty
  // word, which is how the '' case comes back.
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\0') {
      words.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  return words;
}

TEST(RemoteCommandLine, PlainWordsStayAndOthersReachTheProgramWhole) {
  struct Case {
    std::vector<std::string_view> words;
    const char* line;  // none: only the round trip through sh is checked
  };
  // A word of plain characters stays bare and any other goes into single quotes. A quote inside
  // closes the string, adds \' and opens it again. The empty word needs its '' or the program
  // would get one argument fewer. The case without a line gathers characters that sh would expand,
  // split on or treat as a comment.
  const Case cases[] = {
      {{"df", "-Pk"}, "df -Pk"},
      {{"a@b", "x%y", "+1", "k=v", "h:p", "a,b", "./p/q_r-s"}, "a@b x%y +1 k=v h:p a,b ./p/q_r-s"},
      {{"two words"}, "'two words'"},
      {{"it's"}, "'it'\\''s'"},
      {{"$(x)"}, "'$(x)'"},
      {{";"}, "';'"},
      {{""}, "''"},
      {{"{{.Names}} {{.Status}}"}, "'{{.Names}} {{.Status}}'"},
      {{"a*b", "~", "`id`", "x\ny", "\\", "\"q\"", "&", "|", ">o", "#c"}, nullptr},
  };
  for (const Case& c : cases) {
    const std::string line = remote_command_line(c.words);
    SCOPED_TRACE(line);
    if (c.line) EXPECT_EQ(line, c.line);
    // Copied into strings so that the list compares with what came back from the shell.
    std::vector<std::string> expected(c.words.begin(), c.words.end());
    EXPECT_EQ(argv_through_sh(line), expected);
  }
}

TEST(RemoteCommandTable, LinesAndNames) {
  // The number is the id itself, so inserting an entry in the table would shift the ones after it
  // and break these checks.
  EXPECT_EQ(remote_command_text(0), "uname -srm");
  EXPECT_EQ(remote_command_text(9),
            "systemctl list-units --type=service --state=running --no-legend --no-pager --plain");
  // The docker templates go out quoted: one argument each on the server.
  EXPECT_EQ(remote_command_text(11), "docker version --format '{{.Client.Version}}'");
  EXPECT_EQ(remote_command_text(12), "docker info --format '{{.ServerVersion}}'");
  EXPECT_EQ(remote_command_text(13), "docker ps -a --format '{{.Names}} {{.Status}} {{.Image}}'");
  EXPECT_EQ(argv_through_sh(remote_command_text(13)),
            (std::vector<std::string>{"docker", "ps", "-a", "--format", "{{.Names}} {{.Status}} {{.Image}}"}));
  EXPECT_EQ(remote_command_text(27), "zypper --version");
  // The line ends in -- so that package names added behind it are read as names even when they
  // start with a dash.
  EXPECT_EQ(remote_command_text(29), "apt-get install --yes --");
  EXPECT_EQ(remote_command_text(36), "ufw delete allow");
  EXPECT_EQ(remote_command_name(13), "inspect_docker_ps");
  EXPECT_EQ(remote_command_name(28), "refresh_packages");
  EXPECT_EQ(remote_command_name(36), "close_port");
  // The first id past the table gives empty text and an empty name instead of an error, so a
  // caller has to check for that before sending a line.
  EXPECT_EQ(remote_command_text(37), "");
  EXPECT_EQ(remote_command_name(37), "");
}

// The position in the result is the position in the id list. The pair 22, 1 comes back in that
// order, not sorted by id.
TEST(RemoteCommandTable, InspectionTextsFollowTheIdsGiven) {
  const auto all = remote_inspection_command_texts(inspection_command_ids());
  ASSERT_EQ(all.size(), 28u);
  EXPECT_EQ(all.front(), "uname -srm");
  EXPECT_EQ(all[5], "df -Pk");
  EXPECT_EQ(all.back(), "zypper --version");
  EXPECT_EQ(remote_inspection_command_texts({22, 1}), (std::vector<std::string>{"sudo -n true", "cat /etc/os-release"}));
  EXPECT_TRUE(remote_inspection_command_texts({}).empty());
}

// Numbers that were not read are null, while text not read is "" and lists are []. Sudo starts as
// unknown, which keeps "not looked at" apart from "not available".
TEST(RemoteInspectionJson, AnEmptyReportHasEveryKeyInOrder) {
  const std::string text = remote_inspection_to_json(RemoteInspection{});
  EXPECT_EQ(text,
            R"({"family":"unknown","os":"","distribution":"","version":"","kernel":"","architecture":"",)"
            R"("distro_note":"","certified":false,"cpu_cores":null,"cpu_model":"","memory_total":null,)"
            R"("memory_available":null,"disks":[],"username":"","uid":"","groups":[],)"
            R"("sudo":{"available":false,"password_required":false,"noninteractive_allowed":false,"unknown":true,)"
            R"("root":false},"hostname":"","interfaces":[],"ports":[],"services":[],"package_manager":"unknown",)"
            R"("init_system":"unknown","docker":{"status":"unknown","installed":false,"version":"",)"
            R"("daemon_running":false,"compose":false,"compose_version":"","containers":[]},"proxies":[],)"
            R"("firewalls":[],"provider_firewall":"unknown","partial":false,"cancelled":false})");
}

TEST(RemoteInspectionJson, FilledEntriesKeepTheirKeyOrder) {
  RemoteInspection r;
  r.cpu_cores = 4;
  // The largest 64-bit value: a detour through a double would round it to 18446744073709551616 and
  // lose the last digit.
  r.memory_total = 18'446'744'073'709'551'615ull;
  r.disks.push_back(DiskEntry{"/", 1024, 512});
  r.ports.push_back(PortEntry{"tcp", "all", 22, "sshd"});
  r.services.push_back(ServiceEntry{"ssh", "running"});
  r.proxies.push_back(ProxyEntry{"nginx", ComponentStatus::available, true, "nginx/1.22", "running", "/etc/nginx"});
  r.firewalls.push_back(FirewallEntry{"ufw", ComponentStatus::permission_denied, true, false, {"22 ALLOW Anywhere"}});
  const std::string text = remote_inspection_to_json(r);
  // Each part holds a whole entry with its brackets, so the key order inside it is checked, and so
  // is the absence of a second entry. Neighbouring literals without a comma between them form one
  // part.
  for (const char* part :
       {R"("cpu_cores":4,)", R"("memory_total":18446744073709551615,)",
        R"("disks":[{"mount":"/","total":1024,"free":512}])",
        R"("ports":[{"protocol":"tcp","category":"all","port":22,"process":"sshd"}])",
        R"("services":[{"name":"ssh","state":"running"}])",
        R"("proxies":[{"name":"nginx","status":"available","installed":true,"version":"nginx/1.22",)"
        R"("service":"running","config_root":"/etc/nginx"}])",
        R"("firewalls":[{"name":"ufw","status":"permission_denied","installed":true,"active":false,)"
        R"("summary":["22 ALLOW Anywhere"]}])"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

}  // namespace
}  // namespace mvd
