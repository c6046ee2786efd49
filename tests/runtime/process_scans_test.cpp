// Process scans over dummy servers whose Linux names and command lines carry
// the markers, and nvidia-smi through a fake tool on PATH.
#include <algorithm>
#include <chrono>
#include <memory>

#include "hardware/nvidia_smi.hpp"
#include "platform/process.hpp"
#include "runtime/process_scans.hpp"
#include "runtime_fixture.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;
using namespace std::chrono_literals;

// Runs the process scans against real processes and the nvidia-smi readers against a script put
// first on PATH. The scan tests start shell scripts from folders that do or don't carry a marker,
// then look up each pid in the scan results. Since the scans see the whole machine, those tests
// ask whether a known pid is listed and leave the size of the list alone. A started script must
// show its name and arguments in /proc before a scan runs, so the starting helper waits for both.
// The remaining tests feed text straight to the classifier and the two parsers, with no process
// involved.
class ScanTest : public RuntimeTest {
 protected:
  // Starts a dummy named `name` in `folder` with the arguments; its pid. By
  // default it runs as a program of the user's own would (outside the
  // process layer), so only its folder can mark it; `ours` starts it
  // through the process layer.
  std::uint32_t dummy(const std::string& folder, const std::string& name, std::vector<std::string> args,
                      bool ours = false) {
    const auto dir = data / folder;
    std::filesystem::create_directories(dir);
    const auto exe = dir / name;
    // Two dummies may share a folder and name, as `own` and `bigger` do below; the second reuses
    // the script instead of rewriting it while the first one's shell is running it.
    if (!std::filesystem::exists(exe)) {
      test::write_file(exe, "#!/bin/sh\nsleep 600\n");
      std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    }
    std::uint32_t pid = 0;
    if (ours) {
      auto child = platform::ChildProcess::spawn(platform::ProcessSpec::of(exe.string(), std::move(args)));
      EXPECT_TRUE(child.ok()) << child.message();
      pid = static_cast<std::uint32_t>((*child)->pid());
      // The handle lives as long as the fixture. The pid was read just before, because the move
      // empties `child`.
      children.push_back(std::move(child).value());
    } else {
      const pid_t p = test::spawn_elsewhere(exe.string(), args);
      EXPECT_GT(p, 0);
      elsewhere.push_back(p);
      pid = static_cast<std::uint32_t>(p);
    }
    // The name shows once the shell has started reading its script.
    const auto comm = "/proc/" + std::to_string(pid) + "/comm";
    // Linux keeps at most 15 bytes of a process name and comm ends in a newline, hence the cut and
    // the added "\n". The wait ends after 200 rounds of 5 ms, about a second, and the pid is
    // returned even if the name or arguments never showed.
    for (int i = 0; i < 200 && (test::read_file(comm) != name.substr(0, 15) + "\n" || !test::shows_arguments(pid)); ++i)
      std::this_thread::sleep_for(5ms);
    return pid;
  }
  // Processes started outside the process layer are known only by pid, so they are ended here by
  // hand, before the base fixture is torn down.
  void TearDown() override {
    for (pid_t p : elsewhere) test::end_group(p);
    RuntimeTest::TearDown();
  }
  static bool has(const std::vector<std::uint32_t>& v, std::uint32_t pid) {
    return std::find(v.begin(), v.end(), pid) != v.end();
  }
  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  std::vector<pid_t> elsewhere;
};

// The name decides first: it is trimmed, compared without regard to case, and has to match whole.
// For llama-server the name alone gives no label; the command line must also carry a marker.
TEST(ClassifyRuntimeProcess, NamesAndMarkers) {
  struct Case {
    std::string name, cmd;
    std::optional<std::string> label;
  };
  // Order matters where two markers meet: the command line with both MVD-LOCAL-GGUF and --lmstudio
  // is labelled mvd-llama. A marker can't rescue another name, so python3 and llama-server.exe
  // stay without a label even with mvd-local-gguf in the command.
  const Case cases[] = {
      {"ollama", "", "ollama"},
      {" Ollama ", "/usr/bin/ollama serve", "ollama"},
      {"ollama app", "", "ollama"},
      {"lms", "", "lmstudio"},
      {"LM Studio", "", "lmstudio"},
      {"llama-server", "/opt/Mirvalde/llama-server -m x", "mvd-llama"},
      {"llama-server", "/x/mvd-local-gguf/llama-server", "mvd-llama"},
      {"llama-server", "/home/u/mirvalde-build/bin/llama-server", "mvd-llama"},
      {"LLAMA-SERVER", "/x/MVD-LOCAL-GGUF/llama-server --lmstudio", "mvd-llama"},
      {"llama-server", "/apps/LM Studio/llama-server", "lmstudio"},
      {"llama-server", "/opt/llama/llama-server -m x", std::nullopt},
      {"llama-server", "", std::nullopt},
      {"llama-server.exe", "mvd-local-gguf", std::nullopt},
      {"python3", "mvd-local-gguf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_runtime_process(c.name, c.cmd), c.label) << c.name << " | " << c.cmd;
}

// Outer blanks and a leading plus are accepted; a minus, an inner blank, an empty text or a word
// gives no value.
TEST(ReadUnsigned, Forms) {
  EXPECT_EQ(read_unsigned(" +42 ", UINT32_MAX), 42u);
  EXPECT_EQ(read_unsigned("4294967295", UINT32_MAX), 4294967295u);
  // One above the limit is refused rather than wrapped to 0; the limit itself, one line up, still
  // passes.
  EXPECT_EQ(read_unsigned("4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(read_unsigned("-1", UINT32_MAX), std::nullopt);
  EXPECT_EQ(read_unsigned("", UINT32_MAX), std::nullopt);
  EXPECT_EQ(read_unsigned("1 2", UINT32_MAX), std::nullopt);
  EXPECT_EQ(read_unsigned("[N/A]", UINT64_MAX), std::nullopt);
}

TEST_F(ScanTest, ModelScanMatchesTheWholeFileNameOfOwnServersOutsideOtherInstances) {
  const std::string model = "/models/model.gguf";
  const auto own = dummy("mvd-local-gguf", "llama-server", {"-m", model, "--port", "1"});
  // Differs from `own` twice: another marker folder, and the model joined to its flag by "="
  // instead of following as the next argument.
  const auto own_eq = dummy("Runtime Local MVD", "llama-server", {"--model=" + model});
  const auto bigger = dummy("mvd-local-gguf", "llama-server", {"-m", "/models/big-model.gguf"});
  const auto foreign = dummy("plain", "llama-server", {"-m", model});
  const auto other_name = dummy("mvd-local-gguf", "llama-serverx", {"-m", model});

  // The blanks around the path show that it is trimmed before it is compared.
  auto found = find_model_server_processes(" " + model + " ");
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_TRUE(has(*found, own));
  EXPECT_TRUE(has(*found, own_eq));
  EXPECT_FALSE(has(*found, bigger)) << "big-model.gguf merely ends like model.gguf";
  EXPECT_FALSE(has(*found, foreign)) << "not started from this program's runtime";
  EXPECT_FALSE(has(*found, other_name));

  // The reverse question: the longer name finds its own server and not that of model.gguf.
  auto big = find_model_server_processes("/models/big-model.gguf");
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(has(*big, bigger));
  EXPECT_FALSE(has(*big, own));
  // The length counted is that of the file name: "a.gg" has 4 bytes although the path has 7. The
  // answer is a success with an empty list, not an error.
  EXPECT_TRUE(find_model_server_processes("/m/a.gg")->empty()) << "names under 5 bytes never match";

  // This scan takes no model, so servers of both models are listed.
  const auto owns = find_own_server_processes();
  EXPECT_TRUE(has(owns, own));
  EXPECT_TRUE(has(owns, bigger));
  EXPECT_FALSE(has(owns, own_eq)) << "only the runtime id marks the own scan";
  EXPECT_FALSE(has(owns, foreign));
}

TEST_F(ScanTest, AnotherInstancesServerIsNeverListed) {
  const std::string model = "/models/shared.gguf";
  // Registered for another model, yet its command line names this one.
  const auto exe = server_copy("mvd-local-gguf");
  auto job = spawn_server_process(exe.string(), {"-m", model}, {}, {});
  ASSERT_TRUE(job.ok());
  // Read before the job is moved into the registry entry.
  const auto pid = process_id(*job);
  LocalInstance e;
  e.job = std::move(job).value();
  e.model_file = "/models/else.gguf";
  {
    // The inner block releases the registry lock before the scan below runs.
    auto reg = lock_instance_registry();
    registry_push(reg, std::move(e));
  }
  // The control: same marker and same model on the command line, but no registry entry, so this
  // one has to be listed.
  const auto loose = dummy("mvd-local-gguf", "llama-server", {"-m", model});
  auto found = find_model_server_processes(model);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(has(*found, pid));
  EXPECT_TRUE(has(*found, loose));
}

// Both dummies run the same script with the same arguments from an unmarked folder. Only the way
// they were started differs, so that alone must separate them in all three scans.
TEST_F(ScanTest, ServersTheProgramStartedAreItsOwnWhateverTheirFolder) {
  const std::string model = "/models/plain.gguf";
  const auto ours = dummy("plain", "llama-server", {"-m", model}, true);
  const auto users = dummy("plain", "llama-server", {"-m", model});
  auto found = find_model_server_processes(model);
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_TRUE(has(*found, ours));
  EXPECT_FALSE(has(*found, users));
  EXPECT_TRUE(has(find_own_server_processes(), ours));
  EXPECT_FALSE(has(find_own_server_processes(), users));
  // Stays empty if the scan does not list the pid, which then fails the comparison.
  std::string label;
  for (const auto& r : find_foreign_runtimes())
    if (r.pid == ours) label = r.label;
  EXPECT_EQ(label, "mvd-llama");
}

TEST_F(ScanTest, ForeignScanLabelsRuntimesAndSkipsUnknownServers) {
  const auto ollama = dummy("bin", "ollama", {"serve"});
  const auto lms = dummy("lmstudio-app", "llama-server", {"-m", "/m/x.gguf"});
  const auto own = dummy("mvd-local-gguf", "llama-server", {"-m", "/m/x.gguf"});
  const auto unknown = dummy("plain", "llama-server", {"-m", "/m/x.gguf"});
  const auto runtimes = find_foreign_runtimes();
  // An empty text means the pid is not listed, which is how the unknown server is checked.
  // Otherwise label and name are joined, so one comparison covers both.
  const auto label_of = [&](std::uint32_t pid) -> std::string {
    for (const auto& r : runtimes)
      if (r.pid == pid) return r.label + "/" + r.name;
    return "";
  };
  EXPECT_EQ(label_of(ollama), "ollama/ollama");
  EXPECT_EQ(label_of(lms), "lmstudio/llama-server");
  EXPECT_EQ(label_of(own), "mvd-llama/llama-server");
  EXPECT_EQ(label_of(unknown), "");
}

class NvidiaSmiTest : public RuntimeTest {
 protected:
  // May be called again within a test; the new body replaces the old script.
  void fake(const std::string& body) {
    const auto bin = data / "bin";
    std::filesystem::create_directories(bin);
    test::write_file(bin / "nvidia-smi", "#!/bin/sh\n" + body);
    std::filesystem::permissions(bin / "nvidia-smi", std::filesystem::perms::owner_all);
    // The fake's folder comes first, so it hides an installed nvidia-smi, while the system folders
    // stay reachable for commands such as sleep.
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
  }
};

TEST_F(NvidiaSmiTest, RowsAreReadAndBadLinesDropped) {
  // The script answers by its first argument and leaves with 9, printing nothing, if the GPU
  // query's format argument differs. Of the four GPU lines two survive: "1234\r" reads as 1234,
  // and " , 7" counts with an empty name. "[N/A]" is no number and "broken line" has no comma.
  fake("case \"$1\" in\n"
       " --query-gpu=*) [ \"$2\" = --format=csv,noheader,nounits ] || exit 9\n"
       "   printf 'NVIDIA GeForce RTX 4090, 1234\\r\\nTesla T4, [N/A]\\nbroken line\\n , 7\\n';;\n"
       " --query-compute-apps=*) printf '4242, /opt/mvd-local-gguf/llama-server, 3000\\n17, x, \\n18, a,b, 5\\n';;\n"
       "esac\nexit 3\n");
  const auto gpus = nvidia_smi_gpu_memory();
  ASSERT_EQ(gpus.size(), 2u) << "a non-zero exit still gives what was printed";
  EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(gpus[0].memory_used, 1234u);
  EXPECT_EQ(gpus[1].name, "");
  EXPECT_EQ(gpus[1].memory_used, 7u);
  const auto apps = nvidia_smi_compute_apps();
  // Process 17 has an empty memory field and process 18 has four fields because of the comma in
  // "a,b"; both lines are dropped.
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].pid, 4242u);
  EXPECT_EQ(apps[0].process_name, "/opt/mvd-local-gguf/llama-server");
  EXPECT_EQ(apps[0].used_memory, 3000u);
}

TEST_F(NvidiaSmiTest, GarbageAMissingToolAndAHangingToolGiveEmptyLists) {
  fake("echo 'NVIDIA-SMI has failed because it couldn'\"'\"'t communicate with the NVIDIA driver.'\nexit 9\n");
  EXPECT_TRUE(nvidia_smi_gpu_memory().empty());
  EXPECT_TRUE(nvidia_smi_compute_apps().empty());
  // The folder does not exist, so no nvidia-smi can be found at all.
  env.set("PATH", (data / "nowhere").string());
  EXPECT_TRUE(nvidia_smi_gpu_memory().empty());
  // The printed row is well formed and would count if the tool had ended, so an empty list shows
  // that a timeout discards partial output.
  fake("echo 'GPU, 1'\nsleep 600\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(nvidia_smi_gpu_memory().empty()) << "a tool that never ends is killed and its output dropped";
  // The 60 s on top of the limit leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kNvidiaSmiLimitMs) + 60s);
}

// The version is compared as major and minor: "6" falls short of 6.1 while "7" passes. Indices of
// the passing rows are joined by commas.
TEST(ParseNvidiaSmiCsv, ComputeCapabilityOf61OrMore) {
  EXPECT_EQ(parse_nvidia_smi_csv("0, 6.1"), "0");
  EXPECT_EQ(parse_nvidia_smi_csv("0, 6.0"), std::nullopt);
  EXPECT_EQ(parse_nvidia_smi_csv("0, 6"), std::nullopt);
  EXPECT_EQ(parse_nvidia_smi_csv("0, 7"), "0");
  EXPECT_EQ(parse_nvidia_smi_csv("0, 8.9\n1, 5.2\n2, 8.6\n"), "0,2");
  // An index that is not a number, or a missing comma, drops the row. With no row left the result
  // is no value, not an empty text.
  EXPECT_EQ(parse_nvidia_smi_csv("a, 8.6\ngpu1, 8.6\n3 8.6\n"), std::nullopt);
  EXPECT_EQ(parse_nvidia_smi_csv("0, 8 .6"), std::nullopt);
  EXPECT_EQ(parse_nvidia_smi_csv(""), std::nullopt);
  // Further columns are ignored and a repeated index is kept twice.
  EXPECT_EQ(parse_nvidia_smi_csv("1, 8.6\n1, 9.0, extra"), "1,1");
}

}  // namespace
}  // namespace mvd
