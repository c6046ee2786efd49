// A measured run on this machine: the real llama-server started on the tiny
// model with the "speed" profile's arguments (the processor build keeps
// every layer in RAM), its generation speed read from the completion's
// timings and its resident memory from /proc, written as one certified row
// of the measurements file, then shown by the profile status.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <thread>

#include "hardware/placement_store.hpp"
#include "planning/offload_commands.hpp"
#include "records/json/parse.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/dev_dependency.hpp"
#include "support/gguf_writer.hpp"
#include "support/runtime_package.hpp"

namespace mvd::planning {
namespace {

namespace fs = std::filesystem;

// A /proc/<pid>/status or /proc/meminfo line "<key>: <n> kB", in bytes.
std::optional<std::uint64_t> kib_line(const fs::path& file, const std::string& key) {
  // A file that cannot be opened needs no check of its own: the first getline fails, the loop
  // never runs and the caller gets nullopt, as it does when the key is absent.
  std::ifstream in(file);
  // The colon is part of the match, so a key that only begins a longer one is not taken. stoull
  // skips the blanks after it and stops at the unit: "VmRSS:   2048 kB" gives 2048 * 1024 =
  // 2097152.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return std::nullopt;
}

// The figure as a French sentence writes it: one decimal, a decimal comma.
std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string text = buf;
  // Under a locale whose decimal sign is already a comma there is no point to replace, so the
  // result is the same: 12.34 gives "12,3" either way.
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

// Owns one child process: the constructor starts it with both output streams in the log, the
// destructor kills and reaps it. A failed ASSERT returns from the test body, and the destructor
// still runs then, so no server outlives the test.
class ServerRun {
 public:
  ServerRun(const fs::path& exe, const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> text{exe.string()};
    text.insert(text.end(), args.begin(), args.end());
    // argv holds pointers into the strings of text, so text must be complete before this loop;
    // adding to it afterwards could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added. Descriptor 1 is the log by now, so stderr
    // follows it there; before the open, stderr would have gone to the test's own output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawn returns an error number and leaves the pid unspecified on failure, hence the
    // explicit -1 that the destructor and the test look for.
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServerRun() {
    // kill with -1 would signal every process this user may signal, and with 0 the test's own
    // group, so a failed start must stop here. After a real start, waitpid collects the killed
    // child and leaves no zombie.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class OffloadMeasuredRun : public test::RuntimeTest {};

TEST_F(OffloadMeasuredRun, ASpeedRunShowsInTheStatus) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  // The variable may be unset, empty or name a path that does not exist; all three skip the test,
  // and the empty check comes after the null check because it reads the first character.
  if (!server || !*server || !fs::exists(server))
    MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set to a llama-server binary";
  const auto package = test::real_llama_package(data / "real", server);
  env.set("MVD_MANAGED_RUNTIME_DIR", package.dir().string());
  env.set("MVD_MODEL_PLACEMENT", (data / "model-placement.json").string());
  const auto model = test::write_tiny_llama_gguf(data / "tiny.gguf").string();
  InstanceRecord instance;
  instance.id = "inst-t";
  instance.model_file = model;
  instance.runtime_id = "mvd-local-gguf";
  instance.gpu_mode = "auto";
  instance.cpu_weights = "auto";
  instance.backend = "cpu";
  ASSERT_TRUE(save_instance_records({instance}).ok());

  // Index 0 is the speed profile. Its layer count is used twice below, on the server's command
  // line and in the written row, so that the row describes the run that really took place.
  const auto speed = model_offload_profiles(model, "cpu")[0];
  ASSERT_TRUE(speed.available);
  ASSERT_EQ(speed.parameter, "--n-gpu-layers " + std::to_string(speed.gpu_layers));
  const auto port = free_loopback_port();
  ASSERT_TRUE(port.ok()) << port.message();
  const std::uint32_t context = 512;
  ServerRun run(package.dir() / "bin" / "llama-server",
                {"-m", model, "--host", "127.0.0.1", "--port", std::to_string(*port), "--ctx-size",
                 std::to_string(context), "--n-gpu-layers", std::to_string(speed.gpu_layers), "--threads", "2"},
                data / "server.log");
  ASSERT_GT(run.pid(), 0);

  httplib::Client client("127.0.0.1", *port);
  // The completion is answered in one piece once the tokens are generated, so the client must wait
  // for a slow processor build.
  client.set_read_timeout(120, 0);
  bool ready = false;
  // Up to 600 tries with 200 ms between them, about two minutes. While the server is not listening
  // yet, Get yields an empty result, which counts as not ready just like a status other than 200.
  for (int i = 0; i < 600 && !ready; ++i) {
    if (auto r = client.Get("/health"); r && r->status == 200) ready = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The server's log goes into the failure message, since it is the place where a refused option
  // or a model that did not load would be told.
  ASSERT_TRUE(ready) << test::read_file(data / "server.log");
  const auto answer =
      client.Post("/completion", R"({"prompt":"Bonjour","n_predict":16,"temperature":0})", "application/json");
  ASSERT_TRUE(answer && answer->status == 200);
  const auto doc = json::parse(answer->body);
  ASSERT_TRUE(doc.ok());
  const auto* timings = doc->get("timings");
  ASSERT_NE(timings, nullptr) << answer->body;
  const auto* per_second = timings->get("predicted_per_second");
  ASSERT_NE(per_second, nullptr) << answer->body;
  ASSERT_TRUE(per_second->is_number());
  const double tok_s = per_second->as_number().f64();
  ASSERT_GT(tok_s, 0.0);
  // The process must still be alive for its /proc entry to hold VmRSS, and run lives until the end
  // of the test. Reading after the completion counts the pages that generation touched.
  const auto rss = kib_line("/proc/" + std::to_string(run.pid()) + "/status", "VmRSS");
  ASSERT_TRUE(rss.has_value());
  // Unlike the resident size, this figure is optional here: when the line is absent, 0 is written
  // in the row.
  const auto available = kib_line("/proc/meminfo", "MemAvailable");

  std::ofstream out(data / "offload-measurements.json");
  // Seventeen significant digits bring a double back unchanged from text. With the stream's
  // default of six, 123456.78 would be written as 123457, and the speed text expected below would
  // no longer match.
  out << std::setprecision(17)
      << R"({"results":[{"model_path":")" << model << R"(","profile":")" << speed.id
      << R"(","gpu_layers":)" << speed.gpu_layers << R"(,"cpu_moe_layers":)" << speed.cpu_moe_layers
      << R"(,"cpu_moe_all":)" << (speed.cpu_moe_all ? "true" : "false") << R"(,"context":)" << context
      << R"(,"tok_s":)" << tok_s << R"(,"fill_ratio":0.1,"certified":true,"process_ram":)" << *rss
      << R"(,"available_ram":)" << available.value_or(0) << "}]}";
  // Closing flushes the row to disk before the status call reads the file.
  out.close();

  const auto rows = offload_profile_status(model);
  ASSERT_EQ(rows.size(), 3u);
  // The row is certified, so the profile counts as tried; whether it is also the recommended one
  // is left open.
  EXPECT_TRUE(rows[0].status == "recommandé" || rows[0].status == "testé") << rows[0].status;
  EXPECT_EQ(rows[0].context_text, "512 testé · remplissage 10 %");
  EXPECT_EQ(rows[0].speed_text, one_decimal(tok_s) + " tok/s");
  // "Go" is counted in units of 2^30 bytes. Only this part is searched for, because the text may
  // also carry other memory figures such as the free RAM.
  EXPECT_NE(rows[0].memory_text.find("processus " + one_decimal(double(*rss) / (1ull << 30)) + " Go"),
            std::string::npos)
      << rows[0].memory_text;
}

}  // namespace
}  // namespace mvd::planning
