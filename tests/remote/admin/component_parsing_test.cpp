// Services, ports, docker, reverse proxies, firewalls and the assembled
// report, with the blanking of what only a Linux server fills.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/admin/component_parsing.hpp"
#include "remote/admin/inspection_test_outputs.hpp"

namespace mvd {
namespace {

using test::output;
using test::timed_out;
using S = ComponentStatus;

const InspectionOutput kLinux = output(0, "Linux 6.1.0 x86_64");

TEST(RunningServices, FirstKnownNameOncePerName) {
  const char* text =
      "sshd.service loaded active running OpenBSD Secure Shell server\n"
      "ssh.socket loaded active running\n"
      "nginx.service loaded active exited A high performance web server\n"
      "cron.service loaded active running Regular background program\n"
      "httpd.service loaded active running\n"
      "DOCKER.service loaded active RUNNING\n";
  EXPECT_EQ(parse_running_services(text),
            (std::vector<ServiceEntry>{{"ssh", "running"}, {"nginx", "present"}, {"httpd", "running"},
                                       {"docker", "running"}}));
  EXPECT_TRUE(parse_running_services("").empty());
}

TEST(ListeningPorts, EveryLineOfTheTable) {
  struct Case {
    const char* line;
    std::vector<PortEntry> expected;
  };
  const Case cases[] = {
      {"tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=1,fd=3))", {{"tcp", "all", 22, "sshd"}}},
      {"tcp LISTEN 0 128 [::]:22 [::]:*", {{"tcp", "all", 22, ""}}},
      {"tcp LISTEN 0 5 [::1]:631 [::]:*", {{"tcp", "loopback", 631, ""}}},
      {"udp UNCONN 0 0 127.0.0.53%lo:53 0.0.0.0:*", {{"udp", "all", 53, ""}}},
      {"tcp LISTEN 0 511 192.168.1.10:8080 0.0.0.0:*", {{"tcp", "private", 8080, ""}}},
      {"tcp LISTEN 0 244 10.0.0.5:5432 0.0.0.0:*", {{"tcp", "private", 5432, ""}}},
      {"tcp LISTEN 0 511 172.16.0.1:80 0.0.0.0:*", {{"tcp", "private", 80, ""}}},
      {"tcp LISTEN 0 511 172.32.0.1:80 0.0.0.0:*", {{"tcp", "all", 80, ""}}},
      {"udp UNCONN 0 0 [fe80::1%eth0]:546 [::]:*", {{"udp", "private", 546, ""}}},
      {"tcp LISTEN 0 511 [2001:db8::1]:443 [::]:*", {{"tcp", "ipv6", 443, ""}}},
      {"tcp LISTEN 0 511 127.0.0.1:6379 0.0.0.0:*", {{"tcp", "loopback", 6379, ""}}},
      {"tcp LISTEN 0 511 169.254.1.1:80 0.0.0.0:*", {{"tcp", "private", 80, ""}}},
      {"tcp LISTEN 0 511 *:9000 *:*", {{"tcp", "all", 9000, ""}}},
      {"TCP LISTEN 0 128 0.0.0.0:25 0.0.0.0:*", {{"tcp", "all", 25, ""}}},
      {"u_str LISTEN 0 4096 /run/x.sock 1234 * 0", {}},
      {"tcp LISTEN 0 128 nowhere 0.0.0.0:*", {}},
      {"tcp LISTEN 0 128 0.0.0.0:99999 0.0.0.0:*", {}},
      {"tcp LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:((\"nginx\",pid=2,fd=6),(\"nginx\",pid=3,fd=6))",
       {{"tcp", "all", 80, "nginx"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_listening_ports(c.line), c.expected);
  }
  std::string many;
  for (int i = 0; i < 30; ++i) many += "tcp LISTEN 0 1 0.0.0.0:" + std::to_string(1000 + i) + " 0.0.0.0:*\n";
  const auto ports = parse_listening_ports(many);
  ASSERT_EQ(ports.size(), 24u);
  EXPECT_EQ(ports.back().port, 1023);
}

TEST(Docker, StatusRows) {
  const std::string kSocket =
      "permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock";
  struct Case {
    const char* what;
    InspectionOutputs outs;
    DockerEntry expected;
  };
  const Case cases[] = {
      {"not run", {kLinux}, {S::unknown, false, "", false, false, "", {}}},
      {"not found",
       {kLinux, output(11, "", "docker: command not found", 127), output(12, "", "docker: command not found", 127)},
       {S::unavailable, false, "", false, false, "", {}}},
      {"socket refused",
       {kLinux, output(11, "24.0.7\n", kSocket, 1), output(12, "", kSocket, 1), output(13, "", kSocket, 1)},
       {S::permission_denied, true, "", false, false, "", {}}},
      {"daemon down",
       {kLinux, output(11, " 24.0.7 \n"), output(12, "\n", "Cannot connect to the Docker daemon", 1),
        output(13, "", "Cannot connect", 1), output(14, "v2.21.0\n")},
       {S::available, true, "24.0.7", false, true, "v2.21.0", {}}},
      {"timed out", {kLinux, timed_out(11)}, {S::unknown, false, "", false, false, "", {}}},
      {"running with containers",
       {kLinux, output(11, "24.0.7\n"), output(12, "24.0.7\n"),
        output(13, "web Up 2 hours nginx:1.25\n\n  db Exited (0) redis:7  \n", "", 1), output(14, "", "", 1)},
       {S::available, true, "24.0.7", true, false, "", {"web Up 2 hours nginx:1.25", "db Exited (0) redis:7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_remote_inspection(c.outs).docker, c.expected);
  }
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "c" + std::to_string(i) + " " + std::string(100, 'x') + "\n";
  const DockerEntry d = parse_remote_inspection({kLinux, output(13, ten)}).docker;
  ASSERT_EQ(d.containers.size(), 8u);
  EXPECT_EQ(d.containers[0], ("c0 " + std::string(100, 'x')).substr(0, 80));
}

TEST(ReverseProxies, VersionOutputs) {
  struct Case {
    const char* what;
    std::optional<InspectionOutput> version;
    const char* service;
    ProxyEntry expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "running", {"nginx", S::unknown, false, "", "", ""}},
      {"version on stderr",
       output(15, "", "nginx version: nginx/1.22.1\nbuilt by gcc\n", 0),
       "running",
       {"nginx", S::available, true, "nginx version: nginx/1.22.1", "running", "/etc/nginx"}},
      {"missing", output(15, "", "sh: 1: nginx: not found", 127), "", {"nginx", S::unavailable, false, "", "", ""}},
      {"denied", output(15, "", "nginx: [alert] could not open error log: Permission denied", 1), "",
       {"nginx", S::permission_denied, false, "", "", ""}},
      {"failing with a message", output(15, "", "nginx: [emerg] bad config", 1), "present",
       {"nginx", S::available, true, "nginx: [emerg] bad config", "present", "/etc/nginx"}},
      {"failing silently", output(15, "", "", 2), "", {"nginx", S::unknown, false, "", "", ""}},
      {"timed out", timed_out(15), "", {"nginx", S::unknown, false, "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_proxy_entry("nginx", "/etc/nginx", c.version ? &*c.version : nullptr, c.service), c.expected);
  }
  // The service text comes from the running services; httpd never stands
  // for apache.
  const RemoteInspection r = parse_remote_inspection(
      {kLinux, output(9, "nginx.service loaded active running\nhttpd.service loaded active running\n"),
       output(15, "", "nginx version: nginx/1.22.1", 0), output(17, "Server version: Apache/2.4.57\n")});
  ASSERT_EQ(r.proxies.size(), 3u);
  EXPECT_EQ(r.proxies[0].service, "running");
  EXPECT_EQ(r.proxies[1], (ProxyEntry{"caddy", S::unknown, false, "", "", ""}));
  EXPECT_EQ(r.proxies[2], (ProxyEntry{"apache", S::available, true, "Server version: Apache/2.4.57", "", "/etc/apache2"}));
}

TEST(Firewalls, StatusOutputs) {
  struct Case {
    const char* what;
    std::optional<InspectionOutput> status;
    FirewallKind kind;
    FirewallEntry expected;
  };
  const char* kUfwActive =
      "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
      "22/tcp                     ALLOW       Anywhere\n80/tcp                     ALLOW       Anywhere\n"
      "25/tcp                     DENY        Anywhere\n";
  std::string tables;
  for (int i = 0; i < 8; ++i) tables += "table inet t" + std::to_string(i) + " {\n  chain c {\n  }\n}\n";
  const Case cases[] = {
      {"absent", std::nullopt, FirewallKind::ufw, {"ufw", S::unknown, false, false, {}}},
      {"timed out", timed_out(18), FirewallKind::ufw, {"ufw", S::unknown, false, false, {}}},
      {"ufw active", output(18, kUfwActive), FirewallKind::ufw,
       {"ufw",
        S::available,
        true,
        true,
        {"22/tcp                     ALLOW       Anywhere", "80/tcp                     ALLOW       Anywhere",
         "25/tcp                     DENY        Anywhere"}}},
      {"ufw inactive", output(18, "Status: inactive\n"), FirewallKind::ufw, {"ufw", S::available, true, false, {}}},
      {"ufw refusal", output(18, "", "ERROR: You need to be root to run this script", 1), FirewallKind::ufw,
       {"ufw", S::available, true, false, {}}},
      {"ufw denied", output(18, "", "ERROR: problem running iptables: Permission denied", 1), FirewallKind::ufw,
       {"ufw", S::permission_denied, true, false, {}}},
      {"ufw missing", output(18, "", "sh: 1: ufw: not found", 127), FirewallKind::ufw,
       {"ufw", S::unavailable, false, false, {}}},
      {"firewalld running", output(19, "running\n"), FirewallKind::firewalld,
       {"firewalld", S::available, true, true, {}}},
      {"firewalld stopped", output(19, "not running\n", "", 252), FirewallKind::firewalld,
       {"firewalld", S::available, true, true, {}}},
      {"nftables tables", output(20, tables), FirewallKind::nftables,
       {"nftables",
        S::available,
        true,
        true,
        {"table inet t0 {", "table inet t1 {", "table inet t2 {", "table inet t3 {", "table inet t4 {",
         "table inet t5 {"}}},
      {"nftables empty", output(20, ""), FirewallKind::nftables, {"nftables", S::available, true, false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_firewall_entry(c.expected.name, c.status ? &*c.status : nullptr, c.kind), c.expected);
  }
}

TEST(InspectionReport, AnEmptyListGivesEveryFallback) {
  const RemoteInspection r = parse_remote_inspection({});
  RemoteInspection expected;
  expected.proxies = {ProxyEntry{"nginx"}, ProxyEntry{"caddy"}, ProxyEntry{"apache"}};
  expected.firewalls = {FirewallEntry{"ufw"}, FirewallEntry{"firewalld"}, FirewallEntry{"nftables"}};
  EXPECT_EQ(r, expected);
  EXPECT_EQ(r.sudo, (SudoStatus{false, false, false, true, false}));
}

TEST(InspectionReport, AnotherFamilyKeepsOnlyWhatIsNotLinuxOnly) {
  const InspectionOutputs outs = {
      output(0, "Darwin 23.0.0 arm64"),
      output(2, "8"),
      output(6, "mac.lan"),
      output(8, "tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:*"),
      output(9, "nginx.service loaded active running\nsshd.service loaded active running"),
      output(10, "systemd 252"),
      output(11, "24.0.7"),
      output(12, "24.0.7"),
      output(13, "web Up nginx"),
      output(14, "v2"),
      output(15, "", "nginx version: nginx/1.25", 0),
      output(18, "Status: active\n22 ALLOW Anywhere"),
      output(21, "uid=501(me) gid=20(staff) groups=20(staff)"),
      output(22, "", "", 0),
      output(23, "apt 2.6"),
  };
  const RemoteInspection r = parse_remote_inspection(outs);
  EXPECT_EQ(r.family, "unsupported");
  EXPECT_EQ(r.distribution, "");
  EXPECT_EQ(r.distro_note, "Inspection limitée : cette famille n’est pas prise en charge");
  EXPECT_EQ(r.cpu_cores, 8u);
  EXPECT_EQ(r.hostname, "mac.lan");
  EXPECT_EQ(r.username, "me");
  EXPECT_TRUE(r.sudo.noninteractive_allowed);
  EXPECT_EQ(r.package_manager, "unknown");
  EXPECT_EQ(r.init_system, "unknown");
  EXPECT_TRUE(r.ports.empty());
  EXPECT_TRUE(r.services.empty());
  EXPECT_EQ(r.docker, DockerEntry{});
  ASSERT_EQ(r.proxies.size(), 3u);
  EXPECT_EQ(r.proxies[0], (ProxyEntry{"nginx", S::unknown, false, "", "running", ""}));
  ASSERT_EQ(r.firewalls.size(), 3u);
  EXPECT_EQ(r.firewalls[0], FirewallEntry{"ufw"});
}

}  // namespace
}  // namespace mvd
