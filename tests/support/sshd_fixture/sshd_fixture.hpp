// SshdFixture: a gtest fixture that starts a real sshd (SshdServer) for each
// test. It skips without root, and without openssh-server it skips as a
// missing dev dependency (a failure under CI).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/dev_dependency.hpp"
#include "support/sshd_fixture/sshd_server.hpp"

namespace mvd::test {

class SshdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bool dependency = false;
    const std::string why = SshdServer::unavailable(&dependency);
    if (dependency) MVD_SKIP_FOR_DEV_DEPENDENCY() << why;
    if (!why.empty()) GTEST_SKIP() << why;
    sshd = std::make_unique<SshdServer>(options());
    ASSERT_TRUE(sshd->started()) << sshd->why();
  }
  // What the test's sshd serves; a test changes it with sshd->restart().
  virtual SshdOptions options() const { return {}; }

  std::unique_ptr<SshdServer> sshd;
};

}  // namespace mvd::test
