// Live cards, the instance report and the role phases against a real
// llama-server serving the tiny model, started the way local_model_start
// starts it; and the restore against a latch-held GPU inventory.
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>

#include "ipc/run_time.hpp"
#include "runtime/launch_fixture.hpp"
#include "models/context/role_context_table.hpp"
#include "runtime/live/instance_report.hpp"
#include "runtime/live/live_model_cards.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/live/role_phases.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// The kernel gives the figure in kB: for "VmRSS:   2048 kB" stoull skips the blanks, stops at the
// unit, and the result is 2097152. If the process is gone the file does not open, the loop never
// runs and the answer is empty.
std::optional<std::uint64_t> vm_rss_bytes(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return std::nullopt;
}

class LiveServer : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
    test::write_file(data / "runtime-selection.json",
                     R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":")" + model +
                         R"("},"fast_configured":true})");
  }
  // The server is stopped before the base class takes down the launch setup. The result is dropped
  // because the test may already have killed the process.
  void TearDown() override {
    (void)stop_model_process(model, true);
    test::LaunchTest::TearDown();
  }
  // Every call runs a new collection, so it is also a sampling pass and moves the baseline of the
  // token rate.
  std::optional<LiveModelCard> card() {
    for (auto& c : collect_live_model_cards())
      if (c.model_file == model) return c;
    return std::nullopt;
  }
};

TEST_F(LiveServer, CardsReportAndPhasesOfARunningServer) {
  auto endpoint = resolve_role_instance(model, "", false, false, false);
  ASSERT_TRUE(endpoint.ok()) << endpoint.message();
  const auto pid = pid_of(0);
  std::string instance_id;
  std::uint16_t port = 0;
  {
    // The block ends the registry lock before the calls below, which go back to the registry
    // themselves.
    auto reg = lock_instance_registry();
    instance_id = reg.entries()[0].instance_id;
    port = reg.entries()[0].port;
  }

  auto c = card();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, "ready");
  EXPECT_EQ(c->pid, pid);
  EXPECT_EQ(c->backend_line, "CPU");
  EXPECT_EQ(c->endpoint, *endpoint);
  EXPECT_EQ(c->instance_id, instance_id);
  EXPECT_TRUE(c->can_stop);
  EXPECT_FALSE(c->can_start);
  ASSERT_TRUE(c->ram_bytes);
  const auto rss = vm_rss_bytes(pid);
  ASSERT_TRUE(rss);
  // Memory moves between the two readings, hence the 25 % margin: an rss of 400 MiB accepts 300 to
  // 500.
  EXPECT_NEAR(static_cast<double>(*c->ram_bytes), static_cast<double>(*rss), 0.25 * static_cast<double>(*rss));
  ASSERT_TRUE(c->cpu_pct);
  EXPECT_TRUE(std::isfinite(*c->cpu_pct));
  // On a live server an unknown GPU figure stays empty, unlike the dead server's card further
  // down, which reports zeros for memory and CPU.
  EXPECT_EQ(c->vram_bytes, std::nullopt);
  EXPECT_EQ(c->gpu_pct, std::nullopt);

  // The use mark alone makes the card say generating, with no request running. It is taken back so
  // that it does not colour the later passes.
  model_use_adjust(model, true);
  EXPECT_EQ(card()->state, "generating");
  model_use_adjust(model, false);

  // A long generation: some pass sees tokens flowing.
  std::atomic<bool> finished{false};
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  // No ASSERT may stand between here and the join: it would return early, and destroying a
  // joinable thread ends the whole program.
  std::thread chat([&] {
    (void)client.Post("/v1/chat/completions",
                      R"({"messages":[{"role":"user","content":"Salut"}],"temperature":0,"max_tokens":1500,"stream":false})",
                      "application/json");
    finished = true;
  });
  double best = 0;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // Three ways out: a first positive rate, the end of the generation, or 90 s. The client's 120 s
  // read timeout is longer, so the request does not give up first.
  while (!finished && best <= 0 && std::chrono::steady_clock::now() < deadline) {
    // Rates come from passes 0.2 s to 3 s apart, as the page's 0.8 s poll makes them.
    auto seen = card();
    if (seen && seen->tokens_per_second) best = std::max(best, *seen->tokens_per_second);
    std::this_thread::sleep_for(500ms);
  }
  client.stop();  // no need to wait for the rest of the answer
  chat.join();
  EXPECT_GT(best, 0.0) << "no pass saw tokens per second during the generation";

  auto report = measure_instance_report(instance_id);
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(report->pid, pid);
  EXPECT_EQ(report->observed_context, probe_props_n_ctx(port));
  // Two failed probes would also compare equal above, so the value must be present too.
  EXPECT_TRUE(report->observed_context);
  EXPECT_EQ(report->vram_after_mib, json::Value(json::Array{}));
  EXPECT_EQ(report->process_memory_mib, std::nullopt);
  EXPECT_TRUE(report->running);

  const auto served = probe_props_n_ctx(port);
  ASSERT_TRUE(served);
  // If the server really served 4096, the wrong record planted next would already be right, and
  // the last check would pass without any correction by local_role_phases.
  ASSERT_NE(*served, 4096u);
  record_active_context(model, 4096);
  auto phases = local_role_phases();
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0].phase, "available");
  EXPECT_EQ(active_context_for_model(model), served);

  // The process dies but its registry entry stays: the card turns to failed, while phases leave it
  // out and the report refuses the id it accepted before.
  kill_entry(0);
  c = card();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, "failed");
  EXPECT_EQ(c->ram_bytes, 0u);
  EXPECT_EQ(c->cpu_pct, 0.0f);
  EXPECT_EQ(c->tokens_per_second, 0.0);
  EXPECT_EQ(c->pid, std::nullopt);
  EXPECT_TRUE(c->can_start);
  EXPECT_TRUE(local_role_phases().empty());
  EXPECT_FALSE(measure_instance_report(instance_id).ok());
}

// The fake runtime of the launch tests: an unrefused launch would leave a
// crashed entry behind.
class RestoreLatch : public test::LaunchTest {};

TEST_F(RestoreLatch, RestoreAnswersWhileTheInventoryIsHeldAndHonoursTheStopMark) {
  test::write_file(data / "runtime-selection.json",
                   R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":")" + model +
                       R"("},"fast_configured":true})");
  test::write_file(data / "model-residency.json", R"({"mode":"auto","preload":true})");
  std::promise<void> release;
  // A shared_future can be copied, so the lambda holds its own handle on the latch; a plain future
  // could only be moved.
  std::shared_future<void> latch = release.get_future().share();
  std::atomic<int> launches{0};
  RestoreSteps steps;
  steps.inventory = [latch] {
    latch.wait();
    return GpuInventory{};
  };
  steps.launch = [&launches](const std::string& m) {
    ++launches;
    return launch_saved_instance(m, true, true);
  };
  // The mark is set before the restore, so the model is still listed but its launch must be
  // refused.
  model_stop_mark_set(model);
  {
    RunTime run_time;
    const auto listed = residency_restore(run_time, steps);  // answers with the inventory still held
    EXPECT_EQ(listed, std::vector<std::string>{model});
    // No launch yet shows that the restore thread waits for the inventory first.
    EXPECT_EQ(launches.load(), 0);
    // This has to come before shutdown, whose join would otherwise wait on the latch forever.
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (launches.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Proves the launch step was reached, so the empty registry below means a refusal and not a
    // restore that never tried.
    EXPECT_EQ(launches.load(), 1);
    // The counter rises before the launch does its work; only after this join is the registry
    // final.
    run_time.shutdown();  // joins the restore thread
  }
  EXPECT_TRUE(model_stop_requested(model));
  EXPECT_TRUE(lock_instance_registry().entries().empty()) << "a model the user stopped came back";
}

}  // namespace
}  // namespace mvd
