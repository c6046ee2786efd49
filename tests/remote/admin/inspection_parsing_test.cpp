// The shared text rules and the parsing of identity, processor, memory,
// disks, host, interfaces, user, sudo, package manager and init system.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "remote/admin/component_parsing.hpp"
#include "remote/admin/inspection_parsing.hpp"
#include "remote/admin/inspection_test_outputs.hpp"

namespace mvd {
namespace {

using test::output;
using test::timed_out;
// Serves both as the largest number that parses and as the value at which disk sizes stop growing.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The whole text must be a number: one leading plus and leading zeros are accepted, while blanks,
// a minus or trailing words give no value. A number too large for its type gives no value either,
// rather than wrapping, so 256 is a valid u64 but no u8.
TEST(InspectionRules, UnsignedNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint8_t> u8;
  };
  const Case cases[] = {
      {"4", 4, 4},          {"+4", 4, 4},     {"", {}, {}},       {"+", {}, {}},      {"-1", {}, {}},
      {" 4", {}, {}},       {"4 cores", {}, {}}, {"255", 255, 255}, {"256", 256, {}},
      {"18446744073709551615", kMax64, {}},   {"18446744073709551616", {}, {}}, {"007", 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64(c.text), c.u64);
    EXPECT_EQ(parse_u8(c.text), c.u8);
  }
  // The same boundary for 16 bits, where 65535 is the last value that fits.
  EXPECT_EQ(parse_u16("65535"), 65535);
  EXPECT_EQ(parse_u16("65536"), std::nullopt);
}

TEST(InspectionRules, LinesWordsAndOutputs) {
  // Both line endings are accepted, an inner empty line is kept, and a final line break does not
  // add an empty line at the end.
  EXPECT_EQ(text_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(text_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(text_lines("").empty());
  // Words are split at Unicode blanks too, here a no-break space and an em space, and blanks at
  // either end produce no empty words.
  EXPECT_EQ(text_words("\u00a0a\tb\u2003c "), (std::vector<std::string_view>{"a", "b", "c"}));

  // Id 2 occurs twice and its first entry has only blanks in stdout, so the lookup has to use that
  // entry's stderr instead of moving on to the second entry.
  const InspectionOutputs outs = {output(2, " \n \n", "only stderr\n", 1), output(2, "second", "", 0),
                                  output(3, "x", "y", std::nullopt)};
  EXPECT_EQ(output_text(outs, 2), "only stderr\n");  // the first entry of an id decides
  // An id without an entry reads as empty text, so a parser need not know whether the command ran.
  EXPECT_EQ(output_text(outs, 4), "");
  EXPECT_FALSE(output_succeeded(outs, 2));
  // No exit status means that the command did not finish, which is not a success even though there
  // is output.
  EXPECT_FALSE(output_succeeded(outs, 3));
  // The separating blank is there even when both parts are empty, so joined text cannot be tested
  // for emptiness directly.
  EXPECT_EQ(joined_output_text(output(0, "", "")), " ");

  struct Case {
    InspectionOutput o;
    bool not_found, denied;
  };
  // Status 127 alone is enough for not found, and otherwise the text decides, including the
  // wording for a missing file. Permission texts match in any case. A timeout counts as neither,
  // because it says nothing about whether the tool exists.
  const Case cases[] = {
      {output(0, "", "sh: 1: x: not found", 127), true, false},
      {output(0, "", "whatever", 127), true, false},
      {output(0, "", "cat: /x: No such file or directory", 1), true, false},
      {output(0, "", "open /var/run/docker.sock: Permission Denied", 1), false, true},
      {timed_out(0), false, false},
      {output(0, "fine", "", 0), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined_output_text(c.o));
    EXPECT_EQ(output_not_found(c.o), c.not_found);
    EXPECT_EQ(output_permission_denied(c.o), c.denied);
  }
}

// The first word of uname decides the family: it is compared as a whole and without regard to
// case, so "LINUX" passes and "Linuxx" does not. The release file counts only for the Linux
// family, which is why "Darwin" with a Debian id has no distribution. With no uname at all the
// family is unknown and no note is given.
TEST(InspectionIdentity, FamilyDistributionAndCertification) {
  struct Case {
    const char* uname;
    const char* release;
    const char* family;
    const char* os;
    const char* distribution;
    const char* note;
    bool certified;
  };
  const char* kUncertified = "Distribution détectée mais non certifiée";
  const char* kUnsupported = "Inspection limitée : cette famille n’est pas prise en charge";
  // Certification needs the exact lower-case id: "Ubuntu" fails, and being like Ubuntu through
  // ID_LIKE is not enough. When ID occurs twice the first line decides, even if it is empty.
  // Without a NAME the distribution is the id with a capital, so "debian" becomes "Debian".
  const Case cases[] = {
      {"Linux 6.8.0-45-generic x86_64", "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"24.04\"\n", "linux", "Linux",
       "Ubuntu", "", true},
      {"LINUX 6.1.0 aarch64", "ID=\"ubuntu\"\n", "linux", "LINUX", "Ubuntu", "", true},
      {"Linux 6.1.0 x86_64", "NAME=\"Ubuntu\"\nID=Ubuntu\n", "linux", "Linux", "Ubuntu", kUncertified, false},
      {"Linux 6.1.0 x86_64", "NAME=\"Linux Mint\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "linux", "Linux",
       "Linux Mint", kUncertified, false},
      {"Linux 6.1.0 x86_64", "NAME=\"Debian GNU/Linux\"\nID=\nID=debian\n", "linux", "Linux", "Debian GNU/Linux",
       kUncertified, false},
      {"Linux 6.1.0 x86_64", "ID=debian\n", "linux", "Linux", "Debian", "", true},
      {"Linuxx 6.1.0 x86_64", "ID=debian\n", "unsupported", "Linuxx", "", kUnsupported, false},
      {"Darwin 23.0.0 arm64", "ID=debian\n", "unsupported", "Darwin", "", kUnsupported, false},
      {"", "ID=debian\n", "unknown", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uname) + " / " + c.release);
    const RemoteInspection r = parse_remote_inspection({output(0, c.uname), output(1, c.release)});
    EXPECT_EQ(r.family, c.family);
    EXPECT_EQ(r.os, c.os);
    EXPECT_EQ(r.distribution, c.distribution);
    EXPECT_EQ(r.distro_note, c.note);
    EXPECT_EQ(r.certified, c.certified);
  }
  // Kernel and architecture are the second and third words of uname, and the final line break must
  // not stick to the last one.
  const RemoteInspection r = parse_remote_inspection({output(0, "Linux 6.8.0-45-generic x86_64\n")});
  EXPECT_EQ(r.kernel, "6.8.0-45-generic");
  EXPECT_EQ(r.architecture, "x86_64");
  // Missing words leave their fields empty.
  EXPECT_EQ(parse_remote_inspection({output(0, "Linux")}).kernel, "");
}

// Blanks around the equals sign are dropped, a line without one is skipped, and the first line
// with the key wins. Double quotes are stripped from both ends however many there are, while
// single quotes stay part of the value.
TEST(InspectionIdentity, OsReleaseValues) {
  const char* text = "NAME = \"A\"\nbroken line\nVERSION_ID=\"\"12\"\"\nNAME=B\nQ='x'\n";
  EXPECT_EQ(os_release_value(text, "NAME"), "A");
  EXPECT_EQ(os_release_value(text, "VERSION_ID"), "12");
  EXPECT_EQ(os_release_value(text, "Q"), "'x'");
  // Keys are compared with their case.
  EXPECT_EQ(os_release_value(text, "name"), "");
  // An empty first value is an answer, so the search does not go on to the second line.
  EXPECT_EQ(os_release_value("ID=\"\"\nID=debian", "ID"), "");
}

TEST(InspectionMachine, ProcessorMemoryAndDisks) {
  struct Cores {
    const char* text;
    std::optional<std::uint32_t> cores;
  };
  // Text that is not a plain number leaves the count unset, which keeps an unreadable count apart
  // from a real one.
  for (const Cores& c : {Cores{"4\n", 4}, Cores{"+4", 4}, Cores{"4 cores", {}}, Cores{"", {}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_remote_inspection({output(2, c.text)}).cpu_cores, c.cores);
  }
  // Blank stdout: the stderr is what is read.
  EXPECT_EQ(parse_remote_inspection({output(2, "  \n\n", "8\n", 0)}).cpu_cores, 8u);

  const std::string long_model(100, 'x');
  const RemoteInspection cpu = parse_remote_inspection(
      {output(3, "processor : 0\nmodel name\t: Intel(R) Core " + long_model + "\nmodel name : second\n")});
  // The first "model name" line is used and cut to 80 characters: "Intel(R) Core " takes 14, so 66
  // of the 100 letters remain.
  EXPECT_EQ(cpu.cpu_model, ("Intel(R) Core " + long_model).substr(0, 80));

  // The total is the second word of the "Mem:" line and the available memory is the seventh. They
  // are read independently: a short line still gives a total, and the line with "lots" still gives
  // 5 as available. Only the first "Mem:" line is read, and without one both stay unset.
  struct Memory {
    const char* text;
    std::optional<std::uint64_t> total, available;
  };
  const Memory memories[] = {
      {"               total        used        free      shared  buff/cache   available\n"
       "Mem:      16000000000  4000000000  8000000000   100000000  4000000000 11000000000\n"
       "Swap:              0           0           0\n",
       16'000'000'000ull, 11'000'000'000ull},
      {"Swap: 1 2 3\n", {}, {}},
      {"  Mem: 100 20 30\n", 100, {}},
      {"Mem: lots 1 2 3 4 5\nMem: 9 9 9 9 9 9\n", {}, 5},
  };
  for (const Memory& m : memories) {
    SCOPED_TRACE(m.text);
    const RemoteInspection r = parse_remote_inspection({output(4, m.text)});
    EXPECT_EQ(r.memory_total, m.total);
    EXPECT_EQ(r.memory_available, m.available);
  }

  // Sizes arrive in blocks of 1,024 bytes and are stored in bytes. The header, tmpfs and overlay
  // lines, a line with an unreadable number and a line with too few words are skipped and take
  // none of the eight places.
  std::string df = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  df += "tmpfs 100 1 99 1% /run\noverlay 100 1 99 1% /var/lib/docker/x\n";
  df += "/dev/sda1 18014398509481984 0 18014398509481984 0% /huge\n";  // 2^54 blocks
  df += "/dev/sda2 1000 10 abc 1% /bad\nshort line here\n";
  df += "/dev/sdb1 1000 10 990 1% /with blank\n";
  for (int i = 0; i < 10; ++i) df += "/dev/d" + std::to_string(i) + " 10 1 9 10% /m" + std::to_string(i) + "\n";
  const RemoteInspection disks = parse_remote_inspection({output(5, df)});
  ASSERT_EQ(disks.disks.size(), 8u);
  // 2^54 blocks times 2^10 is 2^64, one more than the type can hold, so the product stops at the
  // maximum instead of wrapping to 0.
  EXPECT_EQ(disks.disks[0], (DiskEntry{"/huge", kMax64, kMax64}));
  // The mount point is the sixth word alone, so the part after the blank is lost. The sizes are
  // 1000 x 1024 and 990 x 1024.
  EXPECT_EQ(disks.disks[1], (DiskEntry{"/with", 1'024'000, 1'013'760}));
  EXPECT_EQ(disks.disks[2], (DiskEntry{"/m0", 10'240, 9'216}));
  // Two disks come before the numbered ones, so the eighth and last place goes to /m5.
  EXPECT_EQ(disks.disks[7].mount, "/m5");
}

// The host name is the first line, trimmed. An interface is the first word of its line, blank
// lines are passed over, and the list stops at eight: "lo" and then eth0 to eth6.
TEST(InspectionMachine, HostAndInterfaces) {
  std::string ip = "lo UNKNOWN 127.0.0.1/8\n\n   \n";
  for (int i = 0; i < 9; ++i) ip += "eth" + std::to_string(i) + " UP 10.0.0." + std::to_string(i) + "/24\n";
  const RemoteInspection r = parse_remote_inspection({output(6, "  box.lan \nother\n"), output(7, ip)});
  EXPECT_EQ(r.hostname, "box.lan");
  EXPECT_EQ(r.interfaces, (std::vector<std::string>{"lo", "eth0", "eth1", "eth2", "eth3", "eth4", "eth5", "eth6"}));
}

// Names are taken from the parentheses after each number, not from the numbers themselves.
TEST(InspectionUser, IdOutputs) {
  struct Case {
    std::string text;
    const char* uid;
    const char* username;
    std::vector<std::string> groups;
  };
  std::string many = "uid=1000(alice) gid=1000(alice) groups=";
  std::vector<std::string> first12;
  // Twenty groups against a limit of twelve: g0 to g11 are kept in their original order.
  for (int i = 0; i < 20; ++i) {
    many += (i ? "," : "") + std::to_string(100 + i) + "(g" + std::to_string(i) + ")";
    if (i < 12) first12.push_back("g" + std::to_string(i));
  }
  // In "27(),5,6(x(y)" the empty parentheses give an empty name, the bare 5 gives none, and the
  // last name ends at the next parenthesis of either kind, leaving "x". A second "groups=" is not
  // read, and text without the markers leaves the fields empty.
  const Case cases[] = {
      {"uid=0(root) gid=0(root) groups=0(root)\n", "0", "root", {"root"}},
      {"uid=1000(alice) gid=1000(alice) groups=1000(alice),27(sudo)\n", "1000", "alice", {"alice", "sudo"}},
      {many, "1000", "alice", first12},
      {"uid=5(bob) gid=5 groups=27(),5,6(x(y)\n", "5", "bob", {"", "x"}},
      {"uid=7(c) groups=1(a) groups=2(b)", "7", "c", {"a"}},
      {"nothing here", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RemoteInspection r = parse_remote_inspection({output(21, c.text)});
    EXPECT_EQ(r.uid, c.uid);
    EXPECT_EQ(r.username, c.username);
    EXPECT_EQ(r.groups, c.groups);
  }
  // The text between the marker and the end character is trimmed. If the end character is absent
  // the rest of the text is used, and if the marker is absent the result is empty.
  EXPECT_EQ(text_between("a=1 (x) b", "=", '('), "1");
  EXPECT_EQ(text_between("a=1", "=", '('), "1");
  EXPECT_EQ(text_between("a", "=", '('), "");
}

// Root comes first: it needs no password, so even a missing sudo program leaves every right
// available. For other users, a missing program is a definite no, whereas an absent entry, a
// timeout or an unfamiliar refusal is recorded as unknown. A demand for a password proves that
// sudo is there but cannot be used without a prompt.
TEST(InspectionUser, SudoRows) {
  const char* kAlice = "uid=1000(alice) gid=1000(alice) groups=1000(alice)";
  const char* kRoot = "uid=0(root) gid=0(root) groups=0(root)";
  struct Case {
    const char* what;
    const char* id;
    std::optional<InspectionOutput> sudo;
    SudoStatus expected;  // available, password_required, noninteractive_allowed, unknown, root
  };
  const Case cases[] = {
      {"root without sudo", kRoot, output(22, "", "sudo: command not found", 127), {true, false, true, false, true}},
      {"absent", kAlice, std::nullopt, {false, false, false, true, false}},
      {"not found", kAlice, output(22, "", "sudo: command not found", 127), {false, false, false, false, false}},
      {"timed out", kAlice, timed_out(22), {false, false, false, true, false}},
      {"allowed", kAlice, output(22, "", "", 0), {true, false, true, false, false}},
      {"password", kAlice, output(22, "", "sudo: a password is required", 1), {true, true, false, false, false}},
      {"other refusal", kAlice, output(22, "", "alice is not in the sudoers file.", 1),
       {false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row is judged twice, directly and through the whole inspection, which shows that the
    // parser passes on the entries with ids 21 and 22.
    EXPECT_EQ(sudo_status_from_outputs(c.id, c.sudo), c.expected);
    InspectionOutputs outs = {output(21, c.id)};
    // The absent case must leave the entry out altogether, since an empty entry would count as a
    // command that ran.
    if (c.sudo) outs.push_back(*c.sudo);
    EXPECT_EQ(parse_remote_inspection(outs).sudo, c.expected);
  }
}

// The package managers are tried in a fixed order and the first whose version command succeeded is
// chosen, so apt wins over dnf when both answer. The init system is named only when its command
// succeeded; a failure, a timeout or an absent entry leaves "unknown".
TEST(InspectionSystem, PackageManagerAndInit) {
  struct Case {
    const char* what;
    InspectionOutputs outs;
    const char* manager;
    const char* init;
  };
  const InspectionOutput linux_os = output(0, "Linux 6.1 x86_64");
  // On a system that is not Linux neither answer is used, even though both commands seem to have
  // succeeded.
  const Case cases[] = {
      {"apt first", {linux_os, output(10, "systemd 252"), output(23, "apt 2.6"), output(24, "dnf 4")}, "apt",
       "systemd"},
      {"apt missing", {linux_os, output(23, "", "not found", 127), output(25, "yum 4")}, "yum", "unknown"},
      {"systemctl fails", {linux_os, output(10, "", "", 1), output(27, "zypper 1")}, "zypper", "unknown"},
      {"none", {linux_os, timed_out(23)}, "unknown", "unknown"},
      {"not linux", {output(0, "Darwin 23.0.0 arm64"), output(10, "systemd"), output(23, "apt 2.6")}, "unknown",
       "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RemoteInspection r = parse_remote_inspection(c.outs);
    EXPECT_EQ(r.package_manager, c.manager);
    EXPECT_EQ(r.init_system, c.init);
    // Nothing in these outputs tells about a firewall run by the hosting provider, so the field
    // must stay "unknown" in each case, including the ones where everything else was found.
    EXPECT_EQ(r.provider_firewall, "unknown");
  }
}

}  // namespace
}  // namespace mvd
