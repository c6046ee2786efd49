// The hardware snapshot on a fixture machine: processor usage between two
// /proc/stat readings, the frequency average, the physical cores, the
// sensors, the 8-second caches, the record's key order; then on this machine
// through mvd-ipc.
#include <gtest/gtest.h>
#include <unistd.h>

#include "hardware/hwmon.hpp"
#include "hardware/system_snapshot.hpp"
#include "peers/fake_nvidia_smi.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "support/fake_sysfs.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// Builds the two lines a reading needs: the aggregate "cpu" line with user, idle and iowait set by
// the caller, and a cpu0 line with fixed figures. Usage comes from the difference between two
// aggregate lines. From (100, 900, 0) to (130, 960, 10) the total grows by 100 and the busy part
// by 30; iowait counts as idle, or the result would be 40.
std::string stat_line(std::uint64_t user, std::uint64_t idle, std::uint64_t iowait) {
  return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " " + std::to_string(iowait) +
         " 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\n";
}

// A small made-up machine that each test gets fresh. The tests hand HardwareState a clock that
// reads `now` through `this`, so time stands still until a test moves it, and a state must not
// outlive the fixture.
class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.write_proc("stat", stat_line(100, 900, 0));
    // The first model name ends in spaces that the record must not show. The three clocks cover
    // the three sources: cpu0 also has a cpufreq file, which wins over its 400 MHz here; cpu1 has
    // only this 3001 MHz; cpu2 reads zero in both places and is left out of the average.
    machine.write_proc("cpuinfo",
                       "processor\t: 0\nmodel name\t: AMD Ryzen 7 7840U  \ncpu MHz\t\t: 400.000\n\n"
                       "processor\t: 1\nmodel name\t: AMD Ryzen 7 7840U\ncpu MHz\t\t: 3001.000\n\n"
                       "processor\t: 2\nmodel name\t: AMD Ryzen 7 7840U\ncpu MHz\t\t: 0.000\n");
    // cpufreq counts in kHz, so this is 3000 MHz. With cpu1's 3001 the average is 3000.5, which
    // the record gives as 3000.
    machine.write_sys("devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "3000000\n");
    machine.write_sys("devices/system/cpu/cpu2/cpufreq/scaling_cur_freq", "0\n");
    for (int i = 0; i < 3; ++i) {
      const std::string topology = "devices/system/cpu/cpu" + std::to_string(i) + "/topology/";
      machine.write_sys(topology + "physical_package_id", "0\n");
      // cpu0 and cpu1 share package 0 and core 0, as two threads of one core do, while cpu2 is
      // core 1. That makes 2 physical cores out of 3 logical ones.
      machine.write_sys(topology + "core_id", i < 2 ? "0\n" : "1\n");
    }
    memory(1024);
    // Board texts are trimmed, and the version below, blank once trimmed, becomes null rather than
    // an empty string.
    machine.write_sys("class/dmi/id/board_vendor", "  LENOVO \n");
    machine.write_sys("class/dmi/id/board_name", "21K3\n");
    machine.write_sys("class/dmi/id/board_version", "\n");
    machine.add_hwmon(0, "k10temp", "0000:00:18.3");
    // Sensor inputs are in thousandths of a degree, so this is 61.25 °C. The nvme sensor below is
    // hotter at 70 °C but is no processor sensor: it sets only the system temperature.
    machine.write_sys("class/hwmon/hwmon0/temp1_input", "61250\n");
    machine.write_sys("class/hwmon/hwmon0/temp1_label", "Tctl\n");
    machine.add_hwmon(1, "nvme");
    machine.write_sys("class/hwmon/hwmon1/temp1_input", "70000\n");
    smi.script(R"({"*":{"out":"0, RTX, 1, 2, 3, 4, 5, 6, 7, 8, 9, P8\n"}})");
  }
  // Rewrites the whole meminfo file, varying only the free swap. The kB figures are multiplied by
  // 1024: used memory is (8000 - 3000) * 1024 = 5120000 bytes, and 1024 kB of free swap leaves
  // (4096 - 1024) * 1024 = 3145728 bytes used.
  void memory(std::uint64_t swap_free_kib) {
    machine.write_proc("meminfo", "MemTotal: 8000 kB\nMemAvailable: 3000 kB\nSwapTotal: 4096 kB\nSwapFree: " +
                                      std::to_string(swap_free_kib) + " kB\n");
  }
  std::chrono::steady_clock::time_point now{};
  test::FakeSysfs machine;
  test::FakeNvidiaSmi smi;
};

TEST_F(Snapshot, TheRecordHoldsTheMachinesFiguresInKeyOrder) {
  // The state has to exist before stat is rewritten: its construction takes the first processor
  // reading, and the sample below is measured against that one.
  HardwareState state([this] { return now; });
  machine.write_proc("stat", stat_line(130, 960, 10));  // 30 busy of 100
  SystemSnapshot snap = sample_system_snapshot(state);
  // The app's figures come from the running test process and differ on each run. They are checked
  // for presence and for their relation, then replaced with fixed values so that the whole record
  // can be compared as text.
  ASSERT_TRUE(snap.app.memory_bytes.has_value());
  ASSERT_TRUE(snap.app.virtual_memory_bytes.has_value());
  EXPECT_GE(*snap.app.virtual_memory_bytes, *snap.app.memory_bytes);
  snap.app = {2.5f, 1, 2};
  // Comparing the full text pins the key order, the number formats and the explicit nulls, which a
  // comparison member by member would not.
  EXPECT_EQ(codec::to_compact(snap),
            R"({"cpu":{"name":"AMD Ryzen 7 7840U","utilization_pct":30.0,"frequency_mhz":3000,"logical_cores":3,)"
            R"("physical_cores":2,"temperature_c":61.25,"system_temperature_c":70.0,"temperature_source":"k10temp Tctl"},)"
            R"("memory":{"used_bytes":5120000,"total_bytes":8192000,"available_bytes":3072000,)"
            R"("pagefile_used_bytes":3145728,"pagefile_total_bytes":4194304},)"
            R"("app":{"cpu_usage_pct":2.5,"memory_bytes":1,"virtual_memory_bytes":2},)"
            R"("motherboard":{"vendor":"LENOVO","name":"21K3","version":null},"nvidia_available":true,)"
            R"("gpus":[{"index":0,"name":"RTX","utilization_gpu":1.0,"utilization_memory":2.0,"memory_used_mb":3.0,)"
            R"("memory_total_mb":4.0,"temperature_gpu_c":5.0,"temperature_memory_c":null,"temperature_hotspot_c":null,)"
            R"("power_draw_w":6.0,"fan_speed_pct":7.0,"graphics_clock_mhz":8.0,"memory_clock_mhz":9.0,)"
            R"("performance_state":"P8"}],"nvidia_error":null,"nvidia_present":true})");

  // No tick passed since: no usage to give. nvidia-smi failing is no failure.
  smi.script(R"({"*":{"exit":1,"stderr":"no driver"}})");
  // The clock has not moved since the first sample, yet the GPU list changes: the nvidia-smi
  // result is not held for eight seconds as the temperatures are.
  snap = sample_system_snapshot(state);
  // The first 51 characters end just after the comma behind the null, so the rest of the processor
  // record is left out of the comparison.
  EXPECT_EQ(codec::to_compact(snap.cpu).substr(0, 51), R"({"name":"AMD Ryzen 7 7840U","utilization_pct":null,)");
  EXPECT_FALSE(snap.nvidia_available);
  EXPECT_TRUE(snap.gpus.empty());
  // The text the tool wrote to stderr is passed on as the reason.
  EXPECT_EQ(snap.nvidia_error, "no driver");
  // No NVIDIA card either: the window speaks of no NVIDIA line.
  EXPECT_FALSE(snap.nvidia_present);
}

// An NVIDIA card whose driver's tool does not answer is there all the
// same; a card of another vendor is not NVIDIA's.
TEST_F(Snapshot, AnNvidiaCardIsPresentWithoutItsDriver) {
  smi.script(R"({"*":{"exit":1,"stderr":"no driver"}})");
  // 0x8086 is Intel's PCI vendor number. The connector entry added next starts with "card0" too,
  // but it describes an output and must not change the answer.
  machine.add_card({0, "0x8086", "0x46a6", "0x0c", std::nullopt, "0000:00:02.0"});
  machine.add_drm_entry("card0-HDMI-A-1");
  {
    // This state is gone before the second card appears, so the state built afterwards starts
    // without any earlier finding.
    HardwareState intel_only([this] { return now; });
    EXPECT_FALSE(sample_system_snapshot(intel_only).nvidia_present);
  }
  // 0x10de is NVIDIA's PCI vendor number; it alone has to make the card count as present, as
  // nvidia-smi still fails.
  machine.add_card({1, "0x10de", "0x2684", "0xa1", std::nullopt, "0000:01:00.0"});
  HardwareState state([this] { return now; });
  const SystemSnapshot snap = sample_system_snapshot(state);
  EXPECT_FALSE(snap.nvidia_available);
  EXPECT_TRUE(snap.nvidia_present);
}

TEST_F(Snapshot, SwapAndTemperaturesAreReadAgainAfterEightSeconds) {
  HardwareState state([this] { return now; });
  // Fills the caches at time zero with 61.25 °C and 3145728 bytes of used swap.
  SystemSnapshot first = sample_system_snapshot(state);
  memory(4096);
  machine.write_sys("class/hwmon/hwmon0/temp1_input", "80000\n");
  // Physical memory and swap stand in the same file but age differently: the new 1000 kB available
  // show at once, the emptied swap only once its cached value has expired.
  machine.write_proc("meminfo", "MemTotal: 8000 kB\nMemAvailable: 1000 kB\nSwapTotal: 4096 kB\nSwapFree: 4096 kB\n");
  // One millisecond short of the limit, so the old values must still be given. The step to exactly
  // 8000 ms below must renew them, and this sample in between must not have restarted the period.
  now += 7999ms;
  SystemSnapshot soon = sample_system_snapshot(state);
  EXPECT_EQ(soon.memory.available_bytes, 1024000u) << "physical memory is read every time";
  EXPECT_EQ(soon.memory.pagefile_used_bytes, first.memory.pagefile_used_bytes);
  EXPECT_EQ(soon.cpu.temperature_c, first.cpu.temperature_c);
  now += 1ms;
  SystemSnapshot later = sample_system_snapshot(state);
  EXPECT_EQ(later.memory.pagefile_used_bytes, 0u);
  EXPECT_EQ(later.cpu.temperature_c, 80.0f);
  // The processor sensor, now at 80 °C, has overtaken the nvme sensor's 70 and sets both
  // temperatures.
  EXPECT_EQ(later.cpu.system_temperature_c, 80.0f);
}

TEST_F(Snapshot, ProcessorListAndItsClocksFollowTheMachine) {
  HardwareState state([this] { return now; });
  machine.write_sys("devices/system/cpu/online", "0-2\n");
  EXPECT_EQ(sample_system_snapshot(state).cpu.frequency_mhz, 3000u);  // (3000 + 3001) / 2
  // cpufreq's clock is read every time; cpuinfo's (cpu1 has no cpufreq) at
  // most every 8 seconds.
  machine.write_sys("devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "4000000\n");
  machine.write_proc("cpuinfo",
                     "processor\t: 0\nmodel name\t: AMD Ryzen 7 7840U\ncpu MHz\t\t: 400.000\n\n"
                     "processor\t: 1\nmodel name\t: AMD Ryzen 7 7840U\ncpu MHz\t\t: 5000.000\n\n"
                     "processor\t: 2\nmodel name\t: AMD Ryzen 7 7840U\ncpu MHz\t\t: 0.000\n");
  // At 1 s cpu0's new 4000 counts, but cpu1 still has its cached 3001: 7001 / 2 = 3500.5, given as
  // 3500. At 8 s cpu1's 5000 is read and the average is 4500.
  now += 1s;
  EXPECT_EQ(sample_system_snapshot(state).cpu.frequency_mhz, 3500u);
  now += 7s;
  EXPECT_EQ(sample_system_snapshot(state).cpu.frequency_mhz, 4500u);
  // A processor brought online is counted at once.
  machine.write_proc("cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 7 7840U\ncpu MHz\t\t: 400.000\n\n"
                                "processor\t: 1\nmodel name\t: AMD Ryzen 7 7840U\ncpu MHz\t\t: 5000.000\n\n"
                                "processor\t: 2\nmodel name\t: AMD Ryzen 7 7840U\ncpu MHz\t\t: 0.000\n\n"
                                "processor\t: 3\nmodel name\t: AMD Ryzen 7 7840U\ncpu MHz\t\t: 1000.000\n");
  // The changed online list must force a new reading of cpuinfo, whose cached copy is only one
  // second old at the next sample.
  machine.write_sys("devices/system/cpu/online", "0-3\n");
  now += 1s;
  const SystemSnapshot grown = sample_system_snapshot(state);
  EXPECT_EQ(grown.cpu.logical_cores, 4u);
  EXPECT_EQ(grown.cpu.frequency_mhz, 3333u);  // (4000 + 5000 + 1000) / 3
}

TEST(Temperatures, ProcessorAndHottestSensors) {
  auto s = [](std::string label, std::string chip, float c) { return HwmonSensor{std::move(label), std::move(chip), c, {}}; };
  struct Case {
    const char* what;
    std::vector<HwmonSensor> sensors;
    TemperatureReading want;
  };
  // Readings from -20 to 150 inclusive count. The processor temperature is the hottest among
  // sensors whose chip or label marks them as the processor's, the system temperature the hottest
  // of all; the source names the processor sensor, or the hottest one if there is none.
  const std::vector<Case> cases = {
      {"a package sensor and a hotter chipset",
       {s("coretemp Package id 0", "coretemp", 61), s("pch_cannonlake temp1", "pch_cannonlake", 70)},
       {61.0f, 70.0f, "coretemp Package id 0"}},
      {"out of range readings are skipped",
       {s("acpitz temp1", "acpitz", 151), s("nvme Composite", "nvme", -21), s("nvme Sensor 1", "nvme", 45)},
       {std::nullopt, 45.0f, "nvme Sensor 1"}},
      {"a tie keeps the earlier sensor; the chip makes a processor sensor",
       {s("k10temp Tctl", "k10temp", 55), s("k10temp Tdie", "k10temp", 55), s("amdgpu edge", "amdgpu", 55)},
       {55.0f, 55.0f, "k10temp Tctl"}},
      {"both ends of the range are kept",
       {s("CPU temp", "it8792", -20), s("board", "it8792", 150)},
       {-20.0f, 150.0f, "CPU temp"}},
      {"nothing valid", {s("x", "y", 200)}, {}},
  };
  for (const auto& c : cases) {
    const auto r = summarize_temperatures(c.sensors);
    EXPECT_EQ(r.cpu_c, c.want.cpu_c) << c.what;
    EXPECT_EQ(r.system_c, c.want.system_c) << c.what;
    EXPECT_EQ(r.source, c.want.source) << c.what;
  }
}

TEST(SnapshotOnThisMachine, ThroughTheTool) {
  test::FakeNvidiaSmi smi;
  // With the tool gone, the snapshot must report NVIDIA figures as unavailable and give an error
  // text, even where the machine has such a card.
  smi.remove();
  test::LineProcess tool({MVD_IPC_TOOL});
  const auto line = tool.ask(R"({"id":1,"cmd":"hardware_snapshot"})", 30000);
  ASSERT_TRUE(line.has_value());
  auto parsed = json::parse(*line);
  ASSERT_TRUE(parsed.ok()) << *line;
  const json::Value* v = parsed.value().get("value");
  ASSERT_NE(v, nullptr) << *line;
  const json::Value* cpu = v->get("cpu");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->get("logical_cores")->as_number().u64(), static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_TRUE(v->get("app")->get("memory_bytes")->is_number()) << *line;
  EXPECT_FALSE(v->get("nvidia_available")->as_bool());
  EXPECT_TRUE(v->get("nvidia_error")->is_string());
  // Some machines, such as many containers, have no DMI files; the vendor must then be null.
  if (!std::filesystem::exists("/sys/class/dmi/id/board_vendor"))
    EXPECT_TRUE(v->get("motherboard")->get("vendor")->is_null()) << *line;
  // Each search starts where the previous key was found, so a key that comes too early is missed.
  // The closing quote and colon in the pattern keep "memory" from matching "memory_bytes".
  std::size_t at = 0;
  for (const char* key : {"cpu", "memory", "app", "motherboard", "nvidia_available", "gpus", "nvidia_error", "nvidia_present"}) {
    const auto found = line->find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " out of order in " << *line;
    at = found;
  }
}

}  // namespace
}  // namespace mvd
