// Executable identity, path checks, bounded --help / --list-devices captures
// with their cache, and device probes against a managed runtime folder of
// fake executables.
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include "runtime/help_parsers.hpp"
#include "runtime/runtime_checks.hpp"
#include "runtime_fixture.hpp"
#include "support/runtime_package.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;
using namespace std::chrono_literals;

// Writes an executable shell script at `name` under the scratch folder, creating parent folders as
// needed. The shebang lets the code under test start the path directly, and setting the
// permissions afterwards gives the owner the execute bit that a freshly written file lacks.
std::filesystem::path script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  std::filesystem::create_directories(p.parent_path());
  test::write_file(p, "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

// The fake programs append one `x` to their counter file per run, so the file's size is the number
// of runs. A counter that does not exist yet means no run and reads as 0, which lets a test check
// it before the first start.
int runs_of(const std::filesystem::path& counter) {
  std::error_code ec;
  return std::filesystem::exists(counter, ec) ? static_cast<int>(test::read_file(counter).size()) : 0;
}

TEST(BinaryProof, StampsTellAnUnchangedFileFromARewrittenOrReplacedOne) {
  test::TempDir dir;
  dir.write("exe", "12345");
  const auto p = dir / "exe";
  // Two stamps of an untouched file must agree, otherwise a cache keyed by them could not hit.
  auto a = binary_file_stamp(p), b = binary_file_stamp(p);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->eq(*b));
  EXPECT_EQ(a->size, 5u);

  // A new last-write time changes both the time and the token.
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456700}};
  // `UTIME_OMIT` leaves the access time alone; just the last-write time in the second slot is set.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto c = binary_file_stamp(p);
  EXPECT_FALSE(a->eq(*c));
  // The stamp counts nanoseconds since the epoch: 1700000000 s * 1000000000 + 123456700 ns =
  // 1700000000123456700.
  EXPECT_EQ(c->modified_unix_nanos, static_cast<u128>(1700000000123456700ull));
  EXPECT_NE(c->file_token, a->file_token);

  // Replaced by a copy of equal size and last-write time: the token differs.
  std::this_thread::sleep_for(20ms);
  // Same five bytes and, through the same `times`, the same last-write time as `p`. After the
  // rename the path leads to another file that size and time cannot tell apart, so the token has
  // to.
  dir.write("copy", "12345");
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "copy").c_str(), times, 0), 0);
  std::filesystem::rename(dir / "copy", p);
  auto d = binary_file_stamp(p);
  EXPECT_EQ(d->modified_unix_nanos, c->modified_unix_nanos);
  EXPECT_EQ(d->size, c->size);
  EXPECT_NE(d->file_token, c->file_token);
  EXPECT_FALSE(d->eq(*c));

  EXPECT_EQ(binary_file_stamp(dir / "missing").message(), "Binaire illisible.");
  // A proof without a path does not even equal itself. The help cache test further down relies on
  // this: an empty proof must not match a stored entry.
  BinaryProof empty;
  EXPECT_FALSE(empty.eq(empty));
}

TEST(BinaryProof, TextFormEscapesThePathLikeADebugString) {
  BinaryProof p{"C:\\rt\\llama \"x\"\t\xC3\xA9\x01.exe", 10, 1700000000000000000ull, 42};
  EXPECT_EQ(p.text(),
            "BinaryProof { path: \"C:\\\\rt\\\\llama \\\"x\\\"\\t\xC3\xA9\\u{1}.exe\", size: 10, "
            "modified_unix_nanos: 1700000000000000000, file_token: 42 }");
  // This product does not fit in 64 bits: 18446744073709551615 * 1000 keeps its digits and gains
  // three zeros, so a conversion that went through a 64-bit integer would print something else.
  EXPECT_EQ(u128_decimal(static_cast<u128>(UINT64_MAX) * 1000), "18446744073709551615000");
}

TEST(PathChecks, ExecutableAndModelFailuresHaveTheirTexts) {
  test::TempDir dir;
  dir.write("model.GGUF", "x");
  dir.write("model.gguf.part", "x");
  dir.write(".gguf", "x");
  dir.write("server", "x");
  // A folder with the right extension separates the two checks: it must fail for not being a file,
  // not for its name.
  std::filesystem::create_directory(dir / "folder.gguf");
  const auto d = dir.path().string();
  struct Case {
    std::string text;
    std::string model_result;  // "" when it passes
  };
  // Outer whitespace is trimmed and the extension compares without case, so the first entry
  // passes. A newline inside the path is kept and leads to no file. `model.gguf.part` ends in
  // another extension, and `.gguf` is a bare dot name, which has no extension in `std::filesystem`
  // terms. Blank text and a path below an existing folder both count as not found.
  const Case model_cases[] = {
      {" " + d + "/model.GGUF\n", ""},
      {d + "/folder.gguf", "Le chemin indiqué n’est pas un fichier."},
      {d + "/model.gguf.part", "Le fichier sélectionné n’est pas un modèle GGUF."},
      {d + "/.gguf", "Le fichier sélectionné n’est pas un modèle GGUF."},
      {d + "/missing.gguf", "Fichier GGUF introuvable."},
      {d + "/mo\ndel.GGUF", "Fichier GGUF introuvable."},
      {"   ", "Fichier GGUF introuvable."},
      {d + "/folder.gguf/x.gguf", "Fichier GGUF introuvable."},
  };
  for (const auto& c : model_cases) {
    auto r = check_model_file(c.text);
    EXPECT_EQ(r.ok() ? "" : r.message(), c.model_result) << c.text;
  }
  // On success the result is the trimmed path, ready for use, not the text as typed.
  EXPECT_EQ(*check_model_file(" " + d + "/model.GGUF\n"), dir / "model.GGUF");
  EXPECT_EQ(*check_runtime_executable(d + "/server\r\n"), dir / "server");
  EXPECT_EQ(check_runtime_executable(d + "/folder.gguf").message(), "Le chemin indiqué n’est pas un fichier.");
  EXPECT_EQ(check_runtime_executable(d + "/ser\nver").message(), "Exécutable introuvable.");
  EXPECT_EQ(check_runtime_executable(d + "/none").message(), "Exécutable introuvable.");
}

TEST(RuntimeCapture, StandardOutputThenStandardErrorOrNothingWhenItHangs) {
  test::TempDir dir;
  // The script echoes its first argument, which proves that the flag reaches the program, and
  // writes to both streams so that their order in the result shows.
  const auto talk = script(dir, "talk", "printf 'out:%s' \"$1\"; printf ' err' >&2\n");
  EXPECT_EQ(capture_runtime_output(talk, "--help"), "out:--help err");
  // 70000 bytes exceed the 65536 a Linux pipe holds by default, so the script blocks on standard
  // output until the capture reads. A capture that waited for the exit before reading would hang
  // here, and one with a small limit would cut the text.
  const auto big = script(dir, "big", "head -c 70000 /dev/zero | tr '\\0' o; head -c 50000 /dev/zero | tr '\\0' e >&2\n");
  const auto text = capture_runtime_output(big, "--help");
  EXPECT_EQ(text, std::string(70000, 'o') + std::string(50000, 'e'));
  // Sleeps longer than the capture may wait. The empty result shows that a timeout is reported
  // like a program without output, as is a missing program below.
  const auto hang = script(dir, "hang", "sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(capture_runtime_output(hang, "--help"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the program's minute was waited out";
  EXPECT_EQ(capture_runtime_output(dir / "absent", "--help"), "");
}

TEST(RuntimeCapture, HelpIsCachedPerProofAndDevicesOnlyBehindAHelpEntry) {
  test::TempDir dir;
  const auto counter = dir / "runs";
  // The counter grows whatever the argument is, so help runs and device runs add up in one number.
  // The counts below are running totals and depend on the order of the calls.
  const auto exe = script(dir, "srv",
                          "printf x >> '" + counter.string() + "'\n"
                          "case \"$1\" in --help) echo '  --list-devices  list'; echo '  -ngl N';;"
                          " --list-devices) echo 'Vulkan0: card';; esac\n");
  const auto proof = *binary_file_stamp(exe);
  // Devices asked before any help text: run every time, never stored.
  EXPECT_EQ(runtime_list_devices(proof, exe), "Vulkan0: card\n");
  EXPECT_EQ(runtime_list_devices(proof, exe), "Vulkan0: card\n");
  EXPECT_EQ(runs_of(counter), 2);
  // This is the third run, and its text creates the cache entry that device lists can then be
  // stored in. The text names `--list-devices` and `-ngl` but no `--device`, which the three
  // parsed flags reflect.
  const auto help = runtime_help_text(proof, exe);
  EXPECT_TRUE(planning::parse_runtime_help(help).supports_list_devices);
  EXPECT_TRUE(planning::parse_runtime_help(help).supports_gpu_layers);
  EXPECT_FALSE(planning::parse_runtime_help(help).supports_device);
  EXPECT_EQ(runtime_help_text(proof, exe), help);
  EXPECT_EQ(runs_of(counter), 3);
  EXPECT_EQ(runtime_list_devices(proof, exe), "Vulkan0: card\n");
  EXPECT_EQ(runtime_list_devices(proof, exe), "Vulkan0: card\n");
  // With the help entry in place, the first device call ran the program once more, from 3 to 4,
  // and the second was answered from the cache.
  EXPECT_EQ(runs_of(counter), 4);
  // A proof with an empty path never hits.
  BinaryProof empty = proof;
  // Size, time and token still match the stored entry, so the missing path alone must cause the
  // two extra runs, from 4 to 6.
  empty.path.clear();
  (void)runtime_help_text(empty, exe);
  (void)runtime_help_text(empty, exe);
  EXPECT_EQ(runs_of(counter), 6);
  // A changed executable misses and replaces the entry of its path.
  timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  // The stamp has to be taken again after the time change: a proof is a snapshot and does not
  // follow the file.
  const auto proof2 = *binary_file_stamp(exe);
  (void)runtime_help_text(proof2, exe);
  EXPECT_EQ(runs_of(counter), 7);
  (void)runtime_help_text(proof, exe);
  // The cache holds one entry per path: storing the text for `proof2` dropped the one for `proof`,
  // so asking with the old proof runs the program again.
  EXPECT_EQ(runs_of(counter), 8) << "the older entry of the same path was removed";

  // An empty help text is not cached.
  const auto silent_counter = dir / "silent-runs";
  // Exits without printing, so its help text is empty; both calls below run it, which the counter
  // shows as 2.
  const auto silent = script(dir, "silent", "printf x >> '" + silent_counter.string() + "'\n");
  const auto sp = *binary_file_stamp(silent);
  EXPECT_EQ(runtime_help_text(sp, silent), "");
  EXPECT_EQ(runtime_help_text(sp, silent), "");
  EXPECT_EQ(runs_of(silent_counter), 2);
}

TEST(BackendVendor, ExactWordsOnly) {
  EXPECT_EQ(backend_vendor("amd"), "amd");
  EXPECT_EQ(backend_vendor("vulkan"), "amd");
  EXPECT_EQ(backend_vendor("nvidia"), "nvidia");
  EXPECT_EQ(backend_vendor("cuda"), "nvidia");
  EXPECT_EQ(backend_vendor("cpu"), "cpu");
  // Matching is case-sensitive and an unknown word gives no vendor rather than a default. The
  // probe test below uses `rocm` for a row that must be skipped.
  for (const char* w : {"rocm", "Vulkan", "CPU", ""}) EXPECT_EQ(backend_vendor(w), std::nullopt) << w;
}

TEST_F(RuntimeTest, DeviceProbesIsolateEachGpuWithTheVendorsVariant) {
  const auto rt = data / "rt";
  // The script reports its own path and the two isolation variables it was started with.
  // `${NAME-unset}` prints `unset` for a variable that is absent, while an empty one would print
  // as nothing, so removal and emptying can be told apart.
  const std::string body =
      "case \"$1\" in --help) echo '-dev, --device --list-devices';; --list-devices) "
      "echo \"$0 cuda=${CUDA_VISIBLE_DEVICES-unset} vk=${GGML_VK_VISIBLE_DEVICES-unset}\";; esac\n";
  test::RuntimePackage package(rt);
  package.manifest.backend = "nvidia";
  package.manifest.variants = {"nvidia"};
  package.main_executable("bin/nvidia/llama-server", "#!/bin/sh\n" + body);
  package.variant("amd", "bin/amd/llama-server", "#!/bin/sh\n" + body);
  package.write_manifest();
  // A value inherited from the host. The NVIDIA probe must replace it with its own index, and the
  // AMD probe must not see it, hence `cuda=unset` in its output.
  env.set("CUDA_VISIBLE_DEVICES", "9");
  std::vector<PlanGpuRow> rows{
      {"gpu-0", "RTX", "nvidia", "cuda", 8ull << 30, 1, true},
      {"gpu-1", "Radeon", "amd", "vulkan", 8ull << 30, 0, true},
      {"gpu-2", "Other", "amd", "rocm", 8ull << 30, 2, true},
      {"gpu-3", "Cpu", "cpu", "cpu", 0, 0, true},  // no cpu variant in this package
  };
  // The first folder does not exist, so the search has to move on to `rt`. Of four rows two
  // remain: `gpu-2` has a backend word without a vendor, and `gpu-3` finds no variant.
  const auto probes = probe_runtime_devices({data / "empty", rt}, rows, std::nullopt);
  ASSERT_EQ(probes.size(), 2u);
  const auto nvidia_exe = std::filesystem::canonical(rt / "bin/nvidia/llama-server").string();
  EXPECT_EQ(probes[0].vendor, "nvidia");
  EXPECT_EQ(probes[0].executable, nvidia_exe);
  EXPECT_EQ(probes[0].isolation_variable, "CUDA_VISIBLE_DEVICES");
  // The value comes from the row's own index field, 1 for `gpu-0`, not from its position 0 in the
  // list.
  EXPECT_EQ(probes[0].isolation_value, "1");
  EXPECT_TRUE(probes[0].device_selection);
  EXPECT_EQ(probes[0].device_list, nvidia_exe + " cuda=1 vk=unset\n");
  EXPECT_EQ(probes[1].vendor, "amd");
  EXPECT_EQ(probes[1].isolation_variable, "GGML_VK_VISIBLE_DEVICES");
  EXPECT_EQ(probes[1].device_list,
            std::filesystem::canonical(rt / "bin/amd/llama-server").string() + " cuda=unset vk=0\n");
  // With an id given, the other rows are left out, though `gpu-0` would be probed as well.
  const auto one = probe_runtime_devices({rt}, rows, std::string("gpu-1"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].gpu.name, "Radeon");
}

}  // namespace
}  // namespace mvd
