// Probing the managed runtime's builds per back-end word: stand-in CUDA
// builds whose device list follows CUDA_VISIBLE_DEVICES, and the real
// llama-server as the processor build.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "planning/gpu_isolation.hpp"
#include "planning/runtime_probes.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/dev_dependency.hpp"
#include "support/runtime_package.hpp"

namespace mvd::planning {
namespace {

// Logs each run's argument, prints a help with the device options (a
// non-breaking space before --cache-ram) and lists the cards that
// CUDA_VISIBLE_DEVICES leaves visible.
std::string cuda_stand_in(const std::filesystem::path& log) {
  // The quoted heredoc keeps the shell from expanding the help, so its mixed line ends, \r\n on
  // some lines and a plain \n on others, reach the parser as written. ${CUDA_VISIBLE_DEVICES-all}
  // yields "all" when the variable is unset, which falls to the last case and lists both cards.
  // With the value 1 the RTX 4090 is the only card listed and is numbered CUDA0, since CUDA
  // renumbers the visible cards from zero.
  return "#!/bin/sh\n"
         "echo \"$1\" >> '" + log.string() + "'\n"
         "case \"$1\" in\n"
         "  --help) cat <<'HELP'\n"
         "-dev,  --device <dev1,dev2,..>   devices\r\n"
         "--list-devices                  print the devices\r\n"
         "-ngl,  --n-gpu-layers N         layers (default: -1)\r\n"
         "-cram,\xC2\xA0--cache-ram N           cache\r\n"
         "HELP\n"
         "  ;;\n"
         "  --list-devices)\n"
         "    echo 'Available devices:'\n"
         "    case \"${CUDA_VISIBLE_DEVICES-all}\" in\n"
         "      0) echo '  CUDA0: RTX 3060 (12288 MiB, 12000 MiB free)';;\n"
         "      1) echo '  CUDA0: RTX 4090 (24564 MiB, 24000 MiB free)';;\n"
         "      *) echo '  CUDA0: RTX 3060 (12288 MiB)'; echo '  CUDA1: RTX 4090 (24564 MiB)';;\n"
         "    esac;;\n"
         "esac\n";
}

class RuntimeProbes : public test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    env.unset("CUDA_VISIBLE_DEVICES");
    env.unset("GGML_VK_VISIBLE_DEVICES");
    log = data / "runs.log";
  }
  // SetUp must have set log before this runs, because the log's path is written into the script
  // text.
  void stand_in_package() {
    test::RuntimePackage p(data / "rt");
    p.main_executable("cpu/llama-server", "#!/bin/sh\necho '--threads N'\n");
    p.variant("nvidia", "cuda/llama-server", cuda_stand_in(log));
    p.write_manifest();
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "rt").string());
  }
  std::string runs() { return std::filesystem::exists(log) ? test::read_file(log) : std::string(); }
  std::filesystem::path log;
};

TEST_F(RuntimeProbes, ACudaBuildGivesItsFlagsAndDevicesOncePerStamp) {
  stand_in_package();
  const auto probe = probe_runtime_backend("cuda");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->backend, "cuda");
  EXPECT_TRUE(probe->caps.device_selection);
  EXPECT_TRUE(probe->caps.supports_gpu_layers);
  EXPECT_TRUE(probe->caps.gpu_layers_default_minus_one);
  EXPECT_TRUE(probe->caps.supports_cache_ram);
  EXPECT_FALSE(probe->caps.supports_split_mode);
  // Both cards show because the variable is unset, and the memory in brackets is not part of the
  // name.
  EXPECT_EQ(probe->devices, (std::vector<ListedDevice>{{"CUDA0", "RTX 3060"}, {"CUDA1", "RTX 4090"}}));
  EXPECT_EQ(runs(), "--help\n--list-devices\n");

  // The same build again: the texts come from the cache; "nvidia" names it too.
  const auto again = probe_runtime_backend("nvidia");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->backend, "nvidia");
  EXPECT_EQ(again->devices, probe->devices);
  EXPECT_EQ(runs(), "--help\n--list-devices\n");

  // A new modification time is a new stamp: both texts are read again.
  const auto exe = data / "rt" / "cuda" / "llama-server";
  // The script's bytes and size stay the same. Only its two times move, to a second far from the
  // moment the file was written, so the change is seen even with coarse file times.
  struct utimbuf times{1000000000, 1000000000};
  ASSERT_EQ(::utime(exe.c_str(), &times), 0);
  ASSERT_TRUE(probe_runtime_backend("cuda"));
  EXPECT_EQ(runs(), "--help\n--list-devices\n--help\n--list-devices\n");
}

TEST_F(RuntimeProbes, WordsWithoutABuildGiveNoProbe) {
  stand_in_package();
  // The words are matched with their case, so "CUDA" finds nothing although "cuda" does; the
  // others have no build in this package.
  for (const char* word : {"rocm", "vulkan", "amd", "CUDA", ""}) EXPECT_FALSE(probe_runtime_backend(word)) << word;
  const auto probes = probe_runtime_backends({"cuda", "vulkan", "rocm", "cpu"});
  // Words without a build are left out and the rest keep the order asked: four words give two
  // probes.
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].backend, "cuda");
  EXPECT_EQ(probes[1].backend, "cpu");
  // The processor build's help names no device option: no list is run.
  EXPECT_TRUE(probes[1].devices.empty());
  EXPECT_FALSE(probes[1].caps.supports_list_devices);
}

TEST_F(RuntimeProbes, EachCardIsProvenUnderItsOwnVisibilityVariable) {
  stand_in_package();
  const std::vector<PlanGpuRow> rows{{"nvidia-0", "RTX 3060", "nvidia", "cuda", 12ull << 30, 0, true},
                                     {"nvidia-1", "RTX 4090", "nvidia", "cuda", 24ull << 30, 1, true}};
  const auto probes = probe_runtime_devices(managed_runtime_search_dirs(), rows, std::nullopt);
  ASSERT_EQ(probes.size(), 2u);
  // With no id named, the 24 GiB card is expected over the 12 GiB one although its row comes
  // second.
  const auto best = prove_requested_gpu(probes, "nvidia", std::nullopt);
  ASSERT_TRUE(best) << best.message();
  EXPECT_EQ(best->row.id, "nvidia-1");
  EXPECT_EQ(best->device_id, "CUDA0");
  EXPECT_EQ(best->variable, "CUDA_VISIBLE_DEVICES");
  EXPECT_EQ(best->value, "1");
  const auto small = prove_requested_gpu(probes, "nvidia", std::string("nvidia-0"));
  ASSERT_TRUE(small) << small.message();
  EXPECT_EQ(small->value, "0");
}

TEST_F(RuntimeProbes, TheRealServerAsTheProcessorBuild) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  // The null test has to come first, because a path cannot be built from a null pointer.
  if (!server || !*server || !std::filesystem::exists(server))
    MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set to a llama-server binary";
  const auto package = test::real_llama_package(data / "real", server);
  env.set("MVD_MANAGED_RUNTIME_DIR", package.dir().string());
  const auto probe = probe_runtime_backend("cpu");
  ASSERT_TRUE(probe);
  // The whole struct is compared, so a flag not set here must have its default value in the probe
  // too. A server whose help gains or loses a known option changes the result.
  RuntimeBinaryCaps shown;
  shown.supports_device = shown.supports_list_devices = shown.device_selection = true;
  shown.supports_split_mode = shown.supports_tensor_split = shown.supports_fit = shown.supports_gpu_layers = true;
  shown.supports_no_mmap = shown.supports_load_mode_none = shown.supports_cache_ram = shown.supports_parallel = true;
  shown.supports_cpu_moe = shown.supports_n_cpu_moe = true;
  EXPECT_EQ(probe->caps, shown);
  // A machine without GPU: the processor build lists none.
  EXPECT_TRUE(probe->devices.empty());
}

}  // namespace
}  // namespace mvd::planning
