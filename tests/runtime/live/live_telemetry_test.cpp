// The sampler's sources on their own: NVML through the scripted stand-in
// library, DRM fdinfo fixtures, /slots and /metrics from small loopback
// stand-ins, the token rate on a fixed clock, the GPU assignment and the
// card texts.
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/nvml.hpp"
#include "platform/process_usage.hpp"
#include "runtime/live/live_model_cards.hpp"
#include "runtime/loopback_probes.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using test::TempDir;
using test::write_file;

class FakeNvml : public ::testing::Test {
 protected:
  void SetUp() override { script = dir / "nvml.txt"; }
  void TearDown() override {
    platform::set_nvml_library_for_tests("");
    ::unsetenv("FAKE_NVML_SCRIPT");
  }
  // The script and its variable are in place before the library is chosen. A test may call this
  // again to switch library or script midway.
  void use(const char* library, const std::string& text) {
    write_file(script, text);
    ::setenv("FAKE_NVML_SCRIPT", script.c_str(), 1);
    platform::set_nvml_library_for_tests(library);
  }
  TempDir dir;
  std::filesystem::path script;
};

// Process figures combine devices: 1000 + 2000 bytes, the utilisation of the last device (55), the
// name of the first. Device figures are the card's own memory and rate, and the list holds only
// devices where the pid runs, so pid 78 gets none.
TEST_F(FakeNvml, APidOnTwoDevicesIsSummedWithTheLastUtilisation) {
  use(FAKE_NVML_PATH,
      "device NVIDIA GeForce RTX 4090\nmemory 5000\nrate 40\nproc 77 1000\nutil 77 30\n"
      "device NVIDIA GeForce RTX 3060\nmemory 7000\nrate 60\nproc 12 5\nproc 77 2000\nutil 77 55\n");
  const auto usage = platform::nvml_process_gpu_usage(77);
  EXPECT_EQ(usage.vram_bytes, 3000u);
  EXPECT_EQ(usage.gpu_pct, 55.0f);
  EXPECT_EQ(usage.device_name, "NVIDIA GeForce RTX 4090");
  const auto devices = platform::nvml_device_stats(77);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].name, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(devices[1].vram_bytes, 7000u);
  EXPECT_EQ(devices[1].gpu_pct, 60.0f);
  EXPECT_TRUE(platform::nvml_device_stats(78).empty());
  EXPECT_EQ(platform::nvml_process_gpu_usage(78).vram_bytes, std::nullopt);
}

// The 63 fillers and pid 77 make 64 entries on the first device. Its 4096 bytes are then left out
// of the process sum, and the device is left out of the list as well.
TEST_F(FakeNvml, ADeviceWithSixtyFourProcessesIsSkipped) {
  std::string text = "device Crowded\nmemory 1\n";
  for (int i = 0; i < 63; ++i) text += "proc " + std::to_string(1000 + i) + " 1\n";
  text += "proc 77 4096\nutil 77 10\ndevice Quiet\nmemory 2\nproc 77 8\n";
  use(FAKE_NVML_PATH, text);
  const auto usage = platform::nvml_process_gpu_usage(77);
  EXPECT_EQ(usage.vram_bytes, 8u);  // only the second device counts
  const auto devices = platform::nvml_device_stats(77);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Quiet");
}

// Without the utilisation call, memory is still reported and the percentage is unknown, not zero.
// After a failed init nothing is reported, although the script lists the process; a library file
// that does not exist gives no memory figure either.
TEST_F(FakeNvml, MissingUtilisationCallAndFailedInit) {
  use(FAKE_NVML_NO_UTILIZATION_PATH, "device One\nproc 77 64\nutil 77 10\n");
  auto usage = platform::nvml_process_gpu_usage(77);
  EXPECT_EQ(usage.vram_bytes, 64u);
  EXPECT_EQ(usage.gpu_pct, std::nullopt);
  use(FAKE_NVML_PATH, "init_fail\ndevice One\nproc 77 64\nutil 77 10\n");
  usage = platform::nvml_process_gpu_usage(77);
  EXPECT_EQ(usage.vram_bytes, std::nullopt);
  EXPECT_EQ(usage.gpu_pct, std::nullopt);
  EXPECT_EQ(usage.device_name, "");
  EXPECT_TRUE(platform::nvml_device_stats(77).empty());
  platform::set_nvml_library_for_tests((dir / "absent.so").string());
  EXPECT_EQ(platform::nvml_process_gpu_usage(77).vram_bytes, std::nullopt);
}

// Several threads list the devices at once, as the program's polls and a
// benchmark do: each sees the one scripted device, as with the real library.
TEST_F(FakeNvml, ConcurrentListingsEachSeeTheScriptedDevices) {
  use(FAKE_NVML_PATH, "driver 580.97\ndevice NVIDIA GeForce RTX 3060\ntotal 1000\nfree 900\ncc 8 6\n");
  // Threads only count mismatches, and one check after the joins reports them: 8 threads of 100
  // listings make 800 chances to see a half-loaded library.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        const auto inventory = platform::nvml_inventory();
        // The size is tested first, so an empty list is counted as wrong and never indexed.
        if (inventory.devices.size() != 1 || inventory.devices[0].name != "NVIDIA GeForce RTX 3060") wrong.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// /proc/<pid>/fdinfo fixtures.
class DrmFdinfo : public ::testing::Test {
 protected:
  // The scratch folder takes the place of /proc and is passed to the reader as its root.
  void fd(const std::string& pid, const std::string& n, const std::string& text) {
    write_file(dir / pid / "fdinfo" / n, text);
  }
  TempDir dir;
};

// Descriptors 5 and 6 carry the same client id and count once. Memory is 2 MiB + 1 MiB, and gfx
// time is 1000000 + 500000 ns; counting each descriptor would give 5 MiB.
TEST_F(DrmFdinfo, TwoFdsOfOneClientCountOnce) {
  const std::string client =
      "pos:\t0\nflags:\t02100002\ndrm-driver:\tamdgpu\ndrm-client-id:\t7\ndrm-memory-vram:\t2048 KiB\n"
      "drm-engine-gfx:\t1000000 ns\ndrm-engine-compute:\t0 ns\n";
  fd("42", "5", client);
  fd("42", "6", client);
  fd("42", "7",
     "drm-driver:\tamdgpu\ndrm-client-id:\t9\ndrm-memory-vram:\t1 MiB\ndrm-engine-gfx:\t500000 ns\n");
  fd("42", "8", "pos:\t0\nflags:\t0100000\n");  // an ordinary file
  const auto usage = platform::process_drm_usage(42, dir.path().c_str());
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->vram_bytes, 2048u * 1024 + 1024 * 1024);
  EXPECT_EQ(usage->engine_ns.at("gfx"), 1500000u);

  platform::DrmUsage later = *usage;
  later.engine_ns["gfx"] += 60000000;      // 60 ms busy of a 120 ms window
  later.engine_ns["compute"] += 12000000;  // 10 %
  // The busiest engine gives the percentage: gfx 60 of 120 ms is 50, compute 12 of 120 ms is 10,
  // and they are not added to 60.
  EXPECT_FLOAT_EQ(platform::drm_engine_percent(*usage, later, 120000000), 50.0f);
  // When a sample's engine counters could not be read, the answer is 0 whatever the counters hold.
  later.engines_readable = false;
  EXPECT_EQ(platform::drm_engine_percent(*usage, later, 120000000), 0.0f);
}

TEST_F(DrmFdinfo, NoClientNoEntry) {
  fd("43", "0", "pos:\t0\nflags:\t02\n");
  EXPECT_FALSE(platform::process_drm_usage(43, dir.path().c_str()));
  EXPECT_FALSE(platform::process_drm_usage(44, dir.path().c_str()));  // no such process
  // A driver line alone is not enough: without a client id the descriptor is not counted.
  fd("45", "3", "drm-driver:\ti915\ndrm-engine-render:\tlots ns\n");  // no client id
  EXPECT_FALSE(platform::process_drm_usage(45, dir.path().c_str()));
}

TEST(ProcessUsage, OwnProcessFigures) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto rss = platform::process_resident_bytes(self);
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 1u << 20);
  EXPECT_TRUE(platform::process_cpu_ticks(self));
  EXPECT_GE(platform::online_processors(), 1u);
  TempDir dir;
  // The process name holds a closing bracket itself, so fields must be counted from the last one.
  // User 17 and system 4 ticks give 21; counting from the first bracket would shift by one field
  // and give 0 + 17.
  write_file(dir / "9" / "stat", "9 (a ) b) S 1 1 1 0 -1 0 0 0 0 0 17 4 0 0\n");
  EXPECT_EQ(platform::process_cpu_ticks(9, dir.path().c_str()), 21u);
}

// A stand-in server answering /slots and /metrics as told.
class ProbeStandIn : public ::testing::Test {
 protected:
  // Handlers are registered before this call. Binding first makes the port known, and the wait
  // keeps a probe from arriving before the server listens.
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    server.stop();
    // A test that stops before start has no thread to join.
    if (thread.joinable()) thread.join();
  }
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;
};

// Without a /slots handler the count comes from /metrics, past the comment lines and the label
// set. A running total cannot tell whether work is going on, so busy stays false.
TEST_F(ProbeStandIn, MetricsGiveTheCountAndNeverBusy) {
  server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "# HELP llamacpp:tokens_predicted_total Number of generation tokens processed.\n"
        "# TYPE llamacpp:tokens_predicted_total counter\n"
        "llamacpp:tokens_predicted_total{a=\"b\"} 1234\nllamacpp:prompt_tokens_total 9\n",
        "text/plain");
  });
  start();
  const auto g = probe_generation_counter(port);
  EXPECT_EQ(g.token_count, 1234u);
  EXPECT_FALSE(g.busy);
  EXPECT_EQ(loopback_get(port, "/slots"), std::nullopt);  // 404
}

// The body is cut off and does not parse, so a text search for the processing flag decides. It
// yields busy but no count.
TEST_F(ProbeStandIn, NonJsonSlotsSayingProcessingIsBusyWithoutCount) {
  server.Get("/slots", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[{\"id\":0,\"is_processing\": true, oops", "application/json");
  });
  start();
  const auto g = probe_generation_counter(port);
  EXPECT_TRUE(g.busy);
  EXPECT_EQ(g.token_count, std::nullopt);
}

// Only processing slots count: the first row gives 9, not the idle slot's 50. A next_token that is
// no array gives busy without a count. Valid JSON that is no array is idle, while unparsable text
// falls back to the text search.
TEST(GenerationParsers, SlotsAndMetricsTable) {
  const struct {
    const char* slots;
    bool busy;
    std::optional<std::uint64_t> count;
  } slots[] = {
      {R"([{"is_processing":true,"next_token":[{"n_decoded":5},{"n_decoded":9}]},{"is_processing":false,"next_token":[{"n_decoded":50}]}])",
       true, 9},
      {R"([{"is_processing":true,"next_token":{"n_decoded":5}}])", true, std::nullopt},
      {R"([{"is_processing":false}])", false, std::nullopt},
      {R"({"is_processing":true})", false, std::nullopt},
      {"garbage \"is_processing\":true", true, std::nullopt},
  };
  for (const auto& c : slots) {
    const auto g = parse_slots_busy(c.slots);
    EXPECT_EQ(g.busy, c.busy) << c.slots;
    EXPECT_EQ(g.token_count, c.count) << c.slots;
  }
  // Values are cut to whole numbers and held in range: 7.9 gives 7, -3 gives 0, 1e30 gives the
  // largest 64-bit value. Comment lines, an unclosed label set and a missing or non-numeric value
  // are passed over.
  const std::pair<const char*, std::optional<std::uint64_t>> metrics[] = {
      {"llamacpp:tokens_predicted_total 1234\r\n", 1234},
      {"# tokens_predicted_total 5\nx_tokens_predicted_total {no close\nllamacpp:tokens_predicted_total 7.9\n", 7},
      {"llamacpp:tokens_predicted_total -3\n", 0},
      {"llamacpp:tokens_predicted_total 1e30\n", UINT64_MAX},
      {"llamacpp:tokens_predicted_total\nllamacpp:tokens_predicted_total abc\n", std::nullopt},
  };
  for (const auto& [body, count] : metrics) EXPECT_EQ(parse_metrics_tokens(body).token_count, count) << body;
}

// The rate function remembers the last sample per key, so these calls form one sequence and cannot
// be reordered. The key is this test's own because that memory outlives the call.
TEST(TokenRate, BoundsOnAFixedClock) {
  const std::string key = "/models/rate-test.gguf";
  const UnixTime t0{1000, 0};
  EXPECT_EQ(token_rate(key, true, true, 100, t0), 0.0);  // first sample
  EXPECT_EQ(token_rate(key, true, true, 150, {1000, 100000000}), 0.0);  // 0.1 s: too soon
  // The sample that came too soon still became the baseline: (200 - 150) / 0.5 s = 100. Measured
  // from the first sample it would be about 167.
  EXPECT_DOUBLE_EQ(*token_rate(key, true, true, 200, {1000, 600000000}), 100.0);  // 50 tokens / 0.5 s
  EXPECT_DOUBLE_EQ(*token_rate(key, true, true, 260, {1000, 800000000}), 300.0);  // 0.2 s is in
  EXPECT_DOUBLE_EQ(*token_rate(key, true, true, 560, {1003, 800000000}), 100.0);  // 3.0 s is in
  EXPECT_EQ(token_rate(key, true, true, 900, {1006, 900000000}), 0.0);  // 3.1 s: too late
  // A falling count, as after a server restart, must give 0; an unsigned 10 - 900 would wrap to a
  // huge rate.
  EXPECT_EQ(token_rate(key, true, true, 10, {1007, 400000000}), 0.0);   // count went down
  EXPECT_EQ(token_rate(key, true, true, std::nullopt, {1007, 900000000}), std::nullopt);  // busy, no count
  // The sample without a count did not replace the baseline, so this is (40 - 10) / 1.0 s since
  // 1007.4.
  EXPECT_DOUBLE_EQ(*token_rate(key, true, true, 40, {1008, 400000000}), 30.0);  // cache kept through it
  EXPECT_EQ(token_rate(key, true, false, 50, {1008, 700000000}), 0.0);  // idle clears
  // 0.3 s after a count of 50 would give 100 if the idle call had kept a baseline; 0 shows it
  // starts afresh.
  EXPECT_EQ(token_rate(key, true, true, 80, {1009, 0}), 0.0);
}

// Labels are trimmed, and only the leading "NVIDIA GeForce" is shortened, so the second card keeps
// its full name. An empty backend gives CPU and ignores the label.
TEST(CardTexts, BackendLinesAndStopWarnings) {
  const std::tuple<const char*, const char*, const char*> lines[] = {
      {"", "x", "CPU"},
      {"CPU", "", "CPU"},
      {"nvidia", " NVIDIA GeForce RTX 4090 + NVIDIA GeForce RTX 3060 ", "NVIDIA · RTX 4090 + NVIDIA GeForce RTX 3060"},
      {"nvidia", "  ", "NVIDIA"},
      {"amd", " Radeon RX 7900 ", "AMD · Radeon RX 7900"},
      {"amd", "", "AMD"},
  };
  for (const auto& [backend, label, line] : lines) EXPECT_EQ(gpu_backend_line(backend, label), line) << backend;
  EXPECT_EQ(stop_warning_text({}), "");
  // A warning needs at least two roles, since stopping a model used by one surprises no other.
  EXPECT_EQ(stop_warning_text({"Agent"}), "");
  EXPECT_EQ(stop_warning_text({role_label("front"), role_label("coding")}),
            "Ce modèle est utilisé par Discussion et Agent.\nLes deux rôles seront arrêtés.");
  // Three or more names are joined by commas with "et" before the last, and the closing sentence
  // changes from "Les deux" to "Tous ces". An unknown role id such as x stands as its own label.
  EXPECT_EQ(stop_warning_text({role_label("front"), role_label("vision"), role_label("fast"), role_label("x")}),
            "Ce modèle est utilisé par Discussion, Vision, Rapide et x.\nTous ces rôles seront arrêtés.");
}

}  // namespace
}  // namespace mvd
