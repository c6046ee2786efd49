// Which executable the managed runtime would use: the developer executable,
// the back end's variant, or the device proof on machines with two usable
// GPUs; and the one-slot cache kept while the chosen file is unchanged.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "runtime/launch_neighbours.hpp"
#include "runtime/local_runtime_config.hpp"
#include "runtime/runtime_resolution.hpp"
#include "runtime_fixture.hpp"
#include "support/runtime_package.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;

constexpr const char* kScript = "#!/bin/sh\necho '--list-devices'\n";

class Resolution : public RuntimeTest {
 protected:
  void TearDown() override {
    set_gpu_planning_hooks({});
    set_launch_neighbours(default_launch_neighbours());
    RuntimeTest::TearDown();
  }
  std::filesystem::path exe(const std::string& rel) {
    const auto p = data / rel;
    std::filesystem::create_directories(p.parent_path());
    test::write_file(p, kScript);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
  // A new last-write time: the cached stamp no longer matches.
  void touch(const std::filesystem::path& p, long sec) {
    timespec t[2] = {{0, UTIME_OMIT}, {sec, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }
  void configure(const LocalRuntimeConfig& c) {
    ASSERT_TRUE(json_save_local_runtime_config(*local_runtime_config_path(), c).ok());
  }
};

TEST_F(Resolution, FollowsTheSettingsThePackageAndTheGpuProof) {
  std::filesystem::create_directories(data / "no-runtime");
  const auto dev = exe("dev/llama-server");
  configure({dev.string(), "", false, "", std::nullopt, false});
  EXPECT_EQ(resolve_runtime_executable(), std::nullopt) << "without the override the executable is not considered";

  configure({" " + dev.string() + " ", "", true, "nvidia", std::nullopt, false});
  EXPECT_EQ(resolve_runtime_executable(), dev);
  configure({dev.string(), "", true, "amd", std::nullopt, false});
  EXPECT_EQ(resolve_runtime_executable(), dev) << "only the cached file's stamp is checked";

  // A managed runtime appears: the developer executable is ignored.
  test::RuntimePackage package(data / "rt");
  package.main_executable("cpu/llama-server", kScript);
  package.variant("nvidia", "nvidia/llama-server", kScript);
  package.write_manifest();
  const auto cpu = package / "cpu/llama-server";
  const auto nvidia = package / "nvidia/llama-server";
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "rt").string());
  touch(dev, 1600000000);
  configure({dev.string(), "", true, "cpu", std::nullopt, false});
  EXPECT_EQ(resolve_runtime_executable(), std::filesystem::canonical(cpu));

  // Two usable GPUs: the device proof decides, and a failed proof gives none.
  std::atomic<int> proofs{0};
  std::optional<std::filesystem::path> proven;
  set_gpu_planning_hooks({[] {
                            return std::vector<PlanGpuRow>{{"g0", "A", "nvidia", "cuda", 1, 0, true},
                                                           {"g1", "B", "nvidia", "cuda", 1, 1, true}};
                          },
                          [&](const std::vector<RuntimeDeviceProbe>& probes, std::string_view backend) {
                            ++proofs;
                            EXPECT_EQ(backend, "nvidia");
                            EXPECT_EQ(probes.size(), 2u);
                            return proven;
                          }});
  touch(cpu, 1600000001);
  configure({"", "", false, "nvidia", std::nullopt, false});
  EXPECT_EQ(resolve_runtime_executable(), std::nullopt) << "the nvidia variant exists, but the proof failed";
  EXPECT_EQ(proofs, 1);
  proven = std::filesystem::canonical(nvidia);
  EXPECT_EQ(resolve_runtime_executable(), std::filesystem::canonical(nvidia));

  // "cpu" skips the GPUs entirely.
  touch(nvidia, 1600000002);
  configure({"", "", false, "cpu", std::nullopt, false});
  EXPECT_EQ(resolve_runtime_executable(), std::filesystem::canonical(cpu));
  EXPECT_EQ(proofs, 2);

  // One usable GPU: the back end's variant.
  set_gpu_planning_hooks({[] { return std::vector<PlanGpuRow>{{"g0", "A", "nvidia", "cuda", 1, 0, true}}; }, {}});
  touch(cpu, 1600000003);
  configure({"", "", false, "nvidia", std::nullopt, false});
  EXPECT_EQ(resolve_runtime_executable(), std::filesystem::canonical(nvidia));
}

// A fresh user has no local-runtime.json: the executable is the one the
// launcher would start, the variant of the back end its fit picks.
TEST_F(Resolution, WithNoBackendChosenTheLaunchersFitPicksTheVariant) {
  test::RuntimePackage package(data / "rt");
  package.main_executable("cpu/llama-server", kScript);
  package.variant("nvidia", "nvidia/llama-server", kScript);
  package.write_manifest();
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "rt").string());
  ASSERT_FALSE(std::filesystem::exists(*local_runtime_config_path()));
  const auto cpu = std::filesystem::canonical(package / "cpu/llama-server");
  const auto nvidia = std::filesystem::canonical(package / "nvidia/llama-server");
  struct Case {
    const char* title;
    std::optional<std::string> fit_backend;  // none: the launcher's own default fit
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"the default fit, the processor build", std::nullopt, cpu},
      {"a fit that picks the nvidia variant", " nvidia ", nvidia},
      {"a fit that names no back end", "", std::nullopt},
  };
  long stamp = 1600000100;
  for (const auto& c : cases) {
    LaunchNeighbours n = default_launch_neighbours();
    if (c.fit_backend)
      n.local_backend_fit = [b = *c.fit_backend](const LocalRuntimeConfig&, std::uint64_t) { return BackendFit{b, ""}; };
    set_launch_neighbours(std::move(n));
    // New stamps, so that the slot of the previous case is not reused.
    touch(cpu, ++stamp);
    touch(nvidia, stamp);
    EXPECT_EQ(resolve_runtime_executable(), c.want) << c.title;
  }
}

}  // namespace
}  // namespace mvd
