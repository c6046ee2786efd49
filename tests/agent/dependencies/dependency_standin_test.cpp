// The package registry stand-in serves what real npm and cargo need to
// install from it: npm tarballs with their integrity, and Cargo's sparse
// index with the .crate files and their checksums.
#include <gtest/gtest.h>

#include <chrono>

#include "agent/dependency_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls npm and cargo directly instead of through the agent's run code, so a failure here points
// to the registry or the tool.
class DependencyStandIn : public ::testing::Test, protected test::DependencyFixture {};

TEST_F(DependencyStandIn, NpmInstallsFromTheLoopbackTarball) {
  if (!have("npm")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "npm is not installed";
  publish_left_pad();
  write_package_json();
  // Spells out the same options that the agent's install list uses, with the registry given on the
  // command line.
  auto spec = platform::ProcessSpec::of("npm", {"install", "left-pad@1.3.0", "--save-exact", "--ignore-scripts",
                                                "--no-audit", "--no-fund", "--registry=" + registry.base_url()});
  spec.working_dir = workspace;
  const platform::RunOutput run = platform::run_bounded(spec, 120s);
  // A process that never started has no exit status worth reading, so this is checked first and
  // stops the test.
  ASSERT_TRUE(run.started) << run.start_error;
  ASSERT_EQ(run.status.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(test::read_file(workspace / "node_modules" / "left-pad" / "dist" / "index.js"), test::kLeftPadIndex);
  EXPECT_NE(test::read_file(workspace / "package.json").find(R"("left-pad": "1.3.0")"), std::string::npos);
}

TEST_F(DependencyStandIn, NpmChecksTheIntegrityItIsGiven) {
  if (!have("npm")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "npm is not installed";
  std::string version = registry.add_npm_release("left-pad", "1.3.0", "{}", {{"dist/index.js", test::kLeftPadIndex}});
  // Steps over the 7 characters of "sha512-" to the first character of the digest. Swapping it for
  // A, or for B if it is A already, always changes the digest while its length and alphabet stay
  // valid, so npm has to notice the mismatch itself.
  const auto at = version.find("sha512-") + 7;
  version[at] = version[at] == 'A' ? 'B' : 'A';
  // The altered release text goes into the package document, while the tarball stays as it was
  // built.
  registry.add_npm_package("left-pad", test::npm_document("left-pad", "1.3.0", {{"1.3.0", version}}));
  write_package_json();
  auto spec = platform::ProcessSpec::of("npm", {"install", "left-pad@1.3.0", "--ignore-scripts", "--no-audit",
                                                "--no-fund", "--registry=" + registry.base_url()});
  spec.working_dir = workspace;
  const platform::RunOutput run = platform::run_bounded(spec, 120s);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_NE(run.status.exit_code, 0);
  EXPECT_NE(run.err.find("EINTEGRITY"), std::string::npos) << run.err;
}

TEST_F(DependencyStandIn, CargoAddsFromTheSparseIndex) {
  if (!have("cargo")) GTEST_SKIP() << "cargo is not installed";
  registry.add_crate_release("demo-lib", "0.1.0", "pub fn demo() -> u32 { 7 }\n");
  write_cargo_toml();
  auto spec = platform::ProcessSpec::of("cargo", {"add", "demo-lib@0.1.0"});
  spec.working_dir = workspace;
  const platform::RunOutput run = platform::run_bounded(spec, 120s);
  ASSERT_TRUE(run.started) << run.start_error;
  ASSERT_EQ(run.status.exit_code, 0) << run.out << run.err;
  EXPECT_NE(test::read_file(workspace / "Cargo.toml").find("demo-lib = \"0.1.0\""), std::string::npos)
      << test::read_file(workspace / "Cargo.toml");
  // cargo add resolves at once: the lock file names the crate and its checksum.
  const std::string lock = test::read_file(workspace / "Cargo.lock");
  EXPECT_NE(lock.find("name = \"demo-lib\""), std::string::npos) << lock;
  EXPECT_NE(lock.find("checksum = "), std::string::npos) << lock;
  // `cargo add` needs only the index to resolve. Fetching downloads the .crate file itself, and
  // cargo then compares it with the checksum from the index.
  auto fetch = platform::ProcessSpec::of("cargo", {"fetch"});
  fetch.working_dir = workspace;
  const platform::RunOutput fetched = platform::run_bounded(fetch, 120s);
  EXPECT_EQ(fetched.status.exit_code, 0) << fetched.out << fetched.err;  // the .crate and its cksum
}

}  // namespace
}  // namespace mvd
