// The Hardware Core record: the bridge's output file while it is fresh,
// the kernel's sensors otherwise, the drives always, and the notes.
#include "hardware/hardware_core.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app/data_dir.hpp"
#include "hardware/storage_fixture.hpp"
#include "records/codec/codec.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::hardware_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Left without its closing bracket on purpose of use: one caller closes it at once with "]}",
// another adds drive notes to the same array first.
constexpr std::string_view kNativeNotes =
    R"("notes":["CPU native: no CPU package sensor exposed by the kernel",)"
    R"("DIMM native: no DDR5 SPD5118 or JC42 temperature sensor exposed by the kernel")";

// Sets the file's times to now minus `age`; a negative age puts them in the future. It returns
// void because ASSERT_EQ needs that.
void set_age(const fs::path& p, std::chrono::nanoseconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) - age;
  // Whole seconds and the remainder are kept apart because tv_nsec must stay below one second.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(total);
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = secs.count();
  t[0].tv_nsec = t[1].tv_nsec = (total - secs).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

class HardwareCore : public ::testing::Test {
 protected:
  test::TempDir data;
  // Declared after `data`, whose path it takes, so the override ends before the folder is deleted.
  ScopedDataDirOverride scope{data.path()};
  test::FakeSysfs machine;
  fs::path output() const { return data.path() / "mvd-hardware-core.json"; }
  void write_output(std::string_view text, std::chrono::nanoseconds age = 0s) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The age
    // has to be set after that, as a later write would move the file's time back to now.
    std::ofstream(output(), std::ios::binary) << text;
    set_age(output(), age);
  }
  // With no disks given, the record holds no drive readings and no drive notes, which keeps the
  // texts of the bridge tests short.
  std::string snapshot(const std::vector<std::uint32_t>& disks = {}) const {
    return codec::to_compact(read_native_sensors(disks));
  }
};

// The bridge reports 61.5 and the kernel sensor 52.0, so the temperature alone tells which source
// was used.
TEST_F(HardwareCore, TheBridgeFileIsUsedUpToFifteenSecondsOld) {
  // A package sensor the native path would find.
  machine.add_hwmon(0, "coretemp");
  // The kernel gives thousandths of a degree: "52000" becomes 52.0.
  test::set_temp(machine, 0, 1, "52000", "Package id 0");
  const std::string bridge = R"({"cpu_package_temperature_c":61.5,"cpu_source":"bridge msr","errors":["smbus busy"]})";
  const std::string from_bridge =
      R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":61.5,"cpu_source":"bridge msr",)"
      R"("memory_temperatures":[],"storage_temperatures":[],"low_level_available":true,)"
      R"("notes":["MVD low-level bridge: smbus busy"]})";
  const std::string native =
      R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":52.0,"cpu_source":"MVD Native · hwmon coretemp",)"
      R"("memory_temperatures":[],"storage_temperatures":[],"low_level_available":true,)"
      R"("notes":["DIMM native: no DDR5 SPD5118 or JC42 temperature sensor exposed by the kernel"]})";
  // Exactly 15 s still counts as fresh and 1 ms more does not. A file dated 2 s ahead is refused
  // too, so a negative age is not taken for a very fresh one.
  const std::pair<std::chrono::nanoseconds, const std::string*> rows[] = {
      {15s, &from_bridge}, {15s + 1ms, &native}, {-2s, &native}, {0s, &from_bridge}};
  for (const auto& [age, want] : rows) {
    SCOPED_TRACE(age.count());
    // 15 s old by the time it is read: start a little younger for that row.
    write_output(bridge, age == 15s ? age - 200ms : age);
    EXPECT_EQ(snapshot(), *want);
  }
  // Without the file, the answer must be the same as with one that is too old.
  fs::remove(output());
  EXPECT_EQ(snapshot(), native);
}

// Separates content that cannot be read, which falls back to the sensors, from valid JSON with
// little or nothing usable, which still counts as the bridge's answer.
TEST_F(HardwareCore, BridgeContents) {
  machine.add_hwmon(0, "coretemp");
  test::set_temp(machine, 0, 1, "52000", "Package id 0");
  // The processor is null although the machine has a sensor at 52.0, which proves that the sensors
  // were not consulted. There are also no native notes.
  const std::string empty_bridge =
      R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":null,"cpu_source":null,)"
      R"("memory_temperatures":[],"storage_temperatures":[],"low_level_available":false,"notes":[]})";
  struct Row {
    const char* what;
    std::string file;
    std::string want;  // empty: the native readings ran
  };
  // In the memory row 130.0 is out of range, "x" is no object and "30" is text, so these are
  // dropped; -40.0 and 125.0 stay, so both are allowed values. An entry with just a temperature
  // gets default texts and a null detail. Wrong types elsewhere cost one field and not the record:
  // a numeric cpu_source becomes null while the 40.0 stays, and the number among the errors is
  // skipped. The oversized row holds 2 MiB of text plus its JSON frame.
  const Row rows[] = {
      {"empty object", "{}", empty_bridge},
      {"not an object", "[1,2]", empty_bridge},
      {"three byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{}", empty_bridge},
      {"invalid JSON", "{\"cpu", ""},
      {"not UTF-8", "{\"cpu_source\":\"\xFF\"}", ""},
      {"over the size limit", "{\"errors\":[\"" + std::string(2 * 1024 * 1024, 'x') + "\"]}", ""},
      {"memory entries",
       R"({"memory_temperatures":[{"temperature_c":130.0},{"temperature_c":-40.0},"x",{"temperature_c":"30"},)"
       R"({"key":"k","label":"L","temperature_c":125.0,"source":"S","detail":"D"}],"errors":["x",5]})",
       R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":null,"cpu_source":null,"memory_temperatures":[)"
       R"({"key":"memory.dimm","label":"DIMM","temperature_c":-40.0,"source":"MVD Native · Elevated PawnIO bridge",)"
       R"("detail":null},{"key":"k","label":"L","temperature_c":125.0,"source":"S","detail":"D"}],)"
       R"("storage_temperatures":[],"low_level_available":true,"notes":["MVD low-level bridge: x"]})"},
      {"CPU without its source", R"({"cpu_package_temperature_c":40.0,"cpu_source":7,"errors":"x"})",
       R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":40.0,"cpu_source":null,)"
       R"("memory_temperatures":[],"storage_temperatures":[],"low_level_available":true,"notes":[]})"},
      {"CPU with its source", R"({"cpu_package_temperature_c":40.0,"cpu_source":"bridge"})",
       R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":40.0,"cpu_source":"bridge",)"
       R"("memory_temperatures":[],"storage_temperatures":[],"low_level_available":true,"notes":[]})"},
  };
  const std::string native =
      R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":52.0,"cpu_source":"MVD Native · hwmon coretemp",)"
      R"("memory_temperatures":[],"storage_temperatures":[],"low_level_available":true,)"
      R"("notes":["DIMM native: no DDR5 SPD5118 or JC42 temperature sensor exposed by the kernel"]})";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Written with age 0, so a fall back to the sensors can come from the content alone.
    write_output(row.file);
    EXPECT_EQ(snapshot(), row.want.empty() ? native : row.want);
  }
}

// Drives are read for the indices asked for, whichever source gives the processor and memory
// values.
TEST_F(HardwareCore, DrivesAreReadNativelyDiskByDisk) {
  test::add_disk_machine(machine);
  // The machine has disks, but no index was asked for, so neither a reading nor a drive note may
  // appear.
  EXPECT_EQ(snapshot({}), R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":null,"cpu_source":null,)"
                          R"("memory_temperatures":[],"storage_temperatures":[],"low_level_available":false,)" +
                              std::string(kNativeNotes) + "]}");
  // Drive temperatures alone do not make the low-level readings available.
  EXPECT_EQ(snapshot({9, 0, 1}),
            R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":null,"cpu_source":null,)"
            R"("memory_temperatures":[],"storage_temperatures":[{"key":"storage.0.temperature.0",)"
            R"("label":"NVMe Composite","temperature_c":38.85,"source":"MVD Native · hwmon nvme",)"
            R"("detail":"nvme0n1 · hwmon"}],"low_level_available":false,)" +
                std::string(kNativeNotes) +
                R"(,"PhysicalDrive9: no disk 9","PhysicalDrive1: no temperature sensor exposed for sda"]})");
  // The bridge gives the processor and memory values; the drives still come
  // from the kernel.
  write_output(R"({"errors":["a","b"]})");
  // The native notes about processor and memory are gone, since those sensors were not tried. A
  // bridge that delivers nothing but errors leaves low_level_available false.
  EXPECT_EQ(snapshot({0}),
            R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":null,"cpu_source":null,)"
            R"("memory_temperatures":[],"storage_temperatures":[{"key":"storage.0.temperature.0",)"
            R"("label":"NVMe Composite","temperature_c":38.85,"source":"MVD Native · hwmon nvme",)"
            R"("detail":"nvme0n1 · hwmon"}],"low_level_available":false,)"
            R"("notes":["MVD low-level bridge: a","MVD low-level bridge: b"]})");
}

TEST_F(HardwareCore, BrokenDownWorker) {
  // The record keeps its full shape when the worker fails: null values, empty lists and the reason
  // as its one note.
  EXPECT_EQ(codec::to_compact(fallback_hardware_core_snapshot("task cancelled")),
            R"({"provider":"MVD Hardware Core","cpu_package_temperature_c":null,"cpu_source":null,)"
            R"("memory_temperatures":[],"storage_temperatures":[],"low_level_available":false,)"
            R"("notes":["Hardware Core worker failed: task cancelled"]})");
}

TEST(HardwareCoreCommand, ThroughTheDispatcher) {
  test::TempDir data;
  test::FakeSysfs machine;
  test::add_disk_machine(machine);
  test::ScopedEnv env;
  // Points the child at an empty data folder. A bridge file in the user's real one could otherwise
  // replace the expected native values.
  env.set("MVD_DATA_DIR", data.path().string());
  test::LineProcess tool({MVD_IPC_TOOL, "--sys-root", machine.sys().string()});
  const auto line = tool.ask(R"({"id":1,"cmd":"mvd_hardware_core_snapshot","args":{"diskIndices":[0]}})", 30000);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"id":1,"ok":true,"value":{"provider":"MVD Hardware Core","cpu_package_temperature_c":null,)"
                   R"("cpu_source":null,"memory_temperatures":[],"storage_temperatures":[{)"
                   R"("key":"storage.0.temperature.0","label":"NVMe Composite","temperature_c":38.85,)"
                   R"("source":"MVD Native · hwmon nvme","detail":"nvme0n1 · hwmon"}],"low_level_available":false,)" +
                       std::string(kNativeNotes) + "]}}");
  // An empty list is a valid request, unlike a missing or null one, which the rows below refuse.
  const auto empty = tool.ask(R"({"id":2,"cmd":"mvd_hardware_core_snapshot","args":{"diskIndices":[]}})", 30000);
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(empty->find(R"("storage_temperatures":[],)"), std::string::npos) << *empty;
  // 4294967296 is one more than a 32-bit index can hold; cut down to 32 bits it would become 0 and
  // read the wrong drive. In [0,-1] the valid first index does not save the request.
  const char* refused[] = {
      R"({"id":3,"cmd":"mvd_hardware_core_snapshot"})",
      R"({"id":3,"cmd":"mvd_hardware_core_snapshot","args":{"diskIndices":null}})",
      R"({"id":3,"cmd":"mvd_hardware_core_snapshot","args":{"diskIndices":[0,-1]}})",
      R"({"id":3,"cmd":"mvd_hardware_core_snapshot","args":{"diskIndices":[4294967296]}})",
      R"({"id":3,"cmd":"mvd_hardware_core_snapshot","args":{"diskIndices":[1.5]}})",
      R"({"id":3,"cmd":"mvd_hardware_core_snapshot","args":{"diskIndices":[null]}})",
      R"({"id":3,"cmd":"mvd_hardware_core_snapshot","args":{"diskIndices":0}})",
  };
  // The same child answers all of these and the request after them, so a refusal must not end it.
  // The text is compared up to the command's name, leaving the detail behind it free.
  for (const char* request : refused) {
    const auto answer = tool.ask(request, 30000);
    ASSERT_TRUE(answer.has_value()) << request;
    EXPECT_TRUE(answer->starts_with(
        R"({"id":3,"ok":false,"error":"invalid args `diskIndices` for command `mvd_hardware_core_snapshot`)"))
        << *answer;
  }
  // The largest 32-bit value passes the argument check and fails later, as a missing disk. It must
  // be printed unsigned, not as -1.
  const auto largest =
      tool.ask(R"({"id":4,"cmd":"mvd_hardware_core_snapshot","args":{"diskIndices":[4294967295]}})", 30000);
  ASSERT_TRUE(largest.has_value());
  EXPECT_NE(largest->find("PhysicalDrive4294967295: no disk 4294967295"), std::string::npos) << *largest;
}

}  // namespace
}  // namespace mvd::hardware_core
