// The fixture's own helpers that later remote tests lean on: stubs that
// record their calls, and the sudoers file checked and taken away again.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/sshd_fixture/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

class SshdFixtureHelpers : public test::SshdFixture {};

TEST_F(SshdFixtureHelpers, StubsRecordEachCall) {
  sshd->write_stub("apt-get", "echo ran; exit 3");
  const std::string stub = (sshd->stub_dir() / "apt-get").string();
  // `env -u` removes a variable, so the null in the log below stands for unset, not for empty. The
  // second run swaps which of the two variables is set and passes no arguments.
  auto run = test::run_process({"/usr/bin/env", "-u", "DEBIAN_FRONTEND", "MVD_STUB_LOG=" + sshd->stub_log().string(),
                                "LC_ALL=C.UTF-8", stub, "install", "a \"b\""});
  EXPECT_EQ(run.exit, 3);
  EXPECT_EQ(run.output, "ran\n");
  run = test::run_process({"/usr/bin/env", "-u", "LC_ALL", "MVD_STUB_LOG=" + sshd->stub_log().string(),
                           "DEBIAN_FRONTEND=noninteractive", stub});
  const std::string uid = std::to_string(::getuid());
  // The whole file is compared: one line for each call in order, the bare command name instead of
  // the stub's path, and quotes in arguments escaped.
  EXPECT_EQ(test::read_file(sshd->stub_log()),
            R"({"argv":["apt-get","install","a \"b\""],"uid":)" + uid +
                R"(,"LC_ALL":"C.UTF-8","DEBIAN_FRONTEND":null})" "\n"
                R"({"argv":["apt-get"],"uid":)" + uid + R"(,"LC_ALL":null,"DEBIAN_FRONTEND":"noninteractive"})" "\n");
}

TEST_F(SshdFixtureHelpers, SudoersIsCheckedAndRemovedWithTheServer) {
  if (!sshd->privileged()) GTEST_SKIP() << "sudoers needs root";
  const fs::path file = "/etc/sudoers.d/mvd-ssh-tests";
  // A text that is refused must leave no file behind, which is checked before the valid one is
  // installed.
  EXPECT_FALSE(sshd->install_sudoers("this is not sudoers\n"));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(sshd->install_sudoers("mvd-ssh-nopw ALL=(root) NOPASSWD: /usr/bin/true\n"));
  EXPECT_TRUE(fs::exists(file));
  // Destroying the server object has to take the file with it. sshd is null from here on, so
  // nothing below may use it.
  sshd.reset();
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace mvd
