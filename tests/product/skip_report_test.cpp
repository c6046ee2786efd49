// A GoogleTest skip reaches CTest's summary as a skip, not as a pass: this
// test runs CTest on its own registration (in a scratch test folder, so the
// build's own logs stay untouched) with the switch that makes it skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

TEST(SkipReport, CTestCountsAGoogleTestSkipAsSkipped) {
  if (std::getenv("MVD_TEST_SKIP_ON_PURPOSE")) GTEST_SKIP() << "skipped on purpose by the outer run";
  test::TempDir dir;
  // The suite's own registration, as the build's test folder holds it.
  dir.write("CTestTestfile.cmake", "subdirs(\"" MVD_BUILD_DIR "/tests/product\")\n");
  test::ScopedEnv env;
  env.set("MVD_TEST_SKIP_ON_PURPOSE", "1");
  const std::string line = "ctest --test-dir '" + dir.path().string() +
                           "' -R '^SkipReport\\.CTestCountsAGoogleTestSkipAsSkipped$' > '" +
                           (dir / "out.txt").string() + "' 2>&1";
  const int status = std::system(line.c_str());
  const std::string out = dir.read("out.txt");
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;
  EXPECT_NE(out.find("***Skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("SkipReport.CTestCountsAGoogleTestSkipAsSkipped (Skipped)"), std::string::npos) << out;
  EXPECT_EQ(out.find("   Passed"), std::string::npos) << out;
}

}  // namespace
}  // namespace mvd
