// The kernel's processor, memory-module and drive sensors as the program's
// own readings: which sensor is chosen, the accepted ranges, the keys and
// labels, and the texts when the kernel exposes nothing.
#include "hardware/native_sensors.hpp"

#include <gtest/gtest.h>

#include "hardware/storage_fixture.hpp"
#include "records/codec/codec.hpp"

namespace mvd::hardware_core {
namespace {

// One row lists the sensors of a machine and the single string expected from it, which is either a
// reading with its source or the error text.
struct CpuCase {
  const char* what;
  std::vector<std::tuple<int, std::string, std::string, std::string>> sensors;  // hwmon, chip, label, milli
  std::string want;  // "value|source" or the error
};

TEST(NativeSensors, CpuPackageTemperature) {
  // Kernel values are thousandths of a degree: 47500 reads as 47.5. The value 125 is still
  // accepted, while 126 and -3 are refused with the figure in the message. Choice goes by label,
  // not by hwmon number: "Package id 0" on hwmon2 wins over id 1 on hwmon1, and the hotter "Core
  // 0" is ignored. A drive or ACPI sensor never stands in for the processor.
  const CpuCase cases[] = {
      {"upper bound kept", {{0, "coretemp", "Package id 0", "125000"}}, "125.0|MVD Native · hwmon coretemp"},
      {"above the range", {{0, "coretemp", "Package id 0", "126000"}}, "CPU package temperature out of range: 126"},
      {"below the range", {{0, "coretemp", "Package id 0", "-3000"}}, "CPU package temperature out of range: -3"},
      {"lowest package id",
       {{0, "coretemp", "Core 0", "90000"}, {1, "coretemp", "Package id 1", "70000"}, {2, "coretemp", "Package id 0", "51000"}},
       "51.0|MVD Native · hwmon coretemp"},
      {"Tctl alone", {{0, "acpitz", "", "20000"}, {1, "k10temp", "Tctl", "47500"}}, "47.5|MVD Native · hwmon k10temp"},
      {"Tdie before Tctl", {{0, "zenpower", "Tctl", "57000"}, {1, "zenpower", "Tdie", "47000"}},
       "47.0|MVD Native · hwmon zenpower"},
      {"board sensor", {{0, "cpu_thermal", "", "44000"}}, "44.0|MVD Native · hwmon cpu_thermal"},
      {"no processor sensor", {{0, "acpitz", "", "30000"}, {1, "nvme", "Composite", "35000"}},
       "no CPU package sensor exposed by the kernel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeSysfs machine;
    for (const auto& [n, chip, label, milli] : c.sensors) {
      // The chip's folder is created once, so two sensors of a row may share a hwmon number.
      if (!std::filesystem::exists(machine.sys() / "class/hwmon" / ("hwmon" + std::to_string(n)))) machine.add_hwmon(n, chip);
      test::set_temp(machine, n, 1, milli, label);
    }
    const auto r = read_cpu_package_temperature();
    // Success and failure are folded into one string, so every row needs a single comparison. The
    // JSON writer supplies the number format, which is why whole degrees appear as "51.0".
    EXPECT_EQ(r.ok() ? codec::to_compact(r.value().celsius) + "|" + r.value().source : r.message(), c.want);
  }
}

// The bus adapter's place in the device tree; the DIMM clients are created beneath it because the
// reader derives bus and address from the device behind each hwmon.
constexpr const char* kSmbus = "devices/pci0000:00/0000:00:1f.4";

// The bus number is the part of the client name before the dash: "1-001a" is placed under i2c-1.
// The two therefore cannot disagree in a test.
void add_dimm(const test::FakeSysfs& machine, int n, const std::string& chip, const std::string& client,
              const std::string& milli) {
  const std::string bus = client.substr(0, client.find('-'));
  test::add_device_hwmon(machine, n, chip, std::string(kSmbus) + "/i2c-" + bus + "/" + client);
  test::set_temp(machine, n, 1, milli);
}

// Both ends of the range are accepted: 5000 and 105000 are kept, 4900 and 105100 are dropped
// without failing the call. The result does not follow hwmon numbers: jc42 on hwmon4 comes before
// spd5118 on hwmon3. Keys use bus and address, so they do not depend on the hwmon number.
TEST(NativeSensors, DimmTemperaturesFromSpd5118AndJc42) {
  test::FakeSysfs machine;
  add_dimm(machine, 3, "spd5118", "0-0051", "36250");
  add_dimm(machine, 4, "jc42", "1-001a", "105000");
  add_dimm(machine, 5, "jc42", "1-0018", "4900");     // below the range
  add_dimm(machine, 6, "spd5118", "0-0050", "105100");  // above it
  add_dimm(machine, 7, "spd5118", "0-0052", "5000");
  const auto r = read_dimm_temperatures();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(codec::to_compact(r.value()),
            R"([{"key":"memory.jc42.bus1.1a","label":"DIMM bus 1 · TSOD 0x1A","temperature_c":105.0,)"
            R"("source":"MVD Native · hwmon jc42 · JC42.4","detail":"hwmon4 temp1_input"},)"
            R"({"key":"memory.spd5118.bus0.51","label":"DDR5 DIMM bus 0 · SPD5118 0x51","temperature_c":36.25,)"
            R"("source":"MVD Native · hwmon spd5118 · SPD5118","detail":"hwmon3 temp1_input"},)"
            R"({"key":"memory.spd5118.bus0.52","label":"DDR5 DIMM bus 0 · SPD5118 0x52","temperature_c":5.0,)"
            R"("source":"MVD Native · hwmon spd5118 · SPD5118","detail":"hwmon7 temp1_input"}])");
}

// Two failures with separate texts: no suitable sensor is present at all, or sensors are present
// but none gives a usable value.
TEST(NativeSensors, DimmErrors) {
  {
    test::FakeSysfs machine;
    machine.add_hwmon(0, "coretemp");
    // A jc42 driver bound to something that is not an I2C client is not a DIMM.
    test::add_device_hwmon(machine, 1, "jc42", "devices/platform/jc42.0");
    test::set_temp(machine, 1, 1, "30000");
    const auto r = read_dimm_temperatures();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "no DDR5 SPD5118 or JC42 temperature sensor exposed by the kernel");
  }
  {
    test::FakeSysfs machine;
    // One reading is just under the 5 degree limit and the other is not a number. Both count as no
    // response, and neither may appear as a temperature.
    add_dimm(machine, 3, "spd5118", "0-0051", "4900");
    add_dimm(machine, 4, "jc42", "0-0019", "garbage");
    const auto r = read_dimm_temperatures();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "no DDR5 SPD5118 or JC42 temperature sensor responded");
  }
}

// Walks one machine through the possible outcomes for a disk: readings, no sensor, no such disk,
// and a sensor whose readings are all refused.
TEST(NativeSensors, StorageTemperaturesOfOneDisk) {
  test::FakeSysfs machine;
  test::add_disk_machine(machine);
  // -40 and 150 degrees are the accepted ends, and the values one degree beyond them are dropped.
  test::set_temp(machine, 2, 1, "-40000", "Composite");
  test::set_temp(machine, 2, 2, "150000", "Sensor 1");
  test::set_temp(machine, 2, 3, "-41000", "Sensor 2");
  test::set_temp(machine, 2, 4, "151000", "Sensor 3");
  test::set_temp(machine, 2, 5, "60000", "Sensor 4");
  const auto nvme = read_storage_temperatures(0);
  ASSERT_TRUE(nvme.ok()) << nvme.message();
  // The number in a key is the sensor's input number minus one, not its place in the list. With
  // inputs 3 and 4 refused, input 5 keeps key 4, so a bad reading does not shift the keys of the
  // sensors after it.
  EXPECT_EQ(codec::to_compact(nvme.value()),
            R"([{"key":"storage.0.temperature.0","label":"NVMe Composite","temperature_c":-40.0,)"
            R"("source":"MVD Native · hwmon nvme","detail":"nvme0n1 · hwmon"},)"
            R"({"key":"storage.0.temperature.1","label":"NVMe Sensor 1","temperature_c":150.0,)"
            R"("source":"MVD Native · hwmon nvme","detail":"nvme0n1 · hwmon"},)"
            R"({"key":"storage.0.temperature.4","label":"NVMe Sensor 4","temperature_c":60.0,)"
            R"("source":"MVD Native · hwmon nvme","detail":"nvme0n1 · hwmon"}])");

  // A disk that exists but has no sensor is named in its error, while an index beyond the disks
  // gets a text of its own.
  const auto sata = read_storage_temperatures(1);
  ASSERT_FALSE(sata.ok());
  EXPECT_EQ(sata.message(), "no temperature sensor exposed for sda");
  const auto none = read_storage_temperatures(9);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "no disk 9");

  // The sensor is attached to the SATA disk's own device, which is how it gets matched to sda. It
  // has no label, so the name falls back to its index, "Disk Sensor 0".
  test::add_device_hwmon(machine, 5, "drivetemp", test::kAtaDisk);
  test::set_temp(machine, 5, 1, "31000");
  const auto drivetemp = read_storage_temperatures(1);
  ASSERT_TRUE(drivetemp.ok()) << drivetemp.message();
  EXPECT_EQ(codec::to_compact(drivetemp.value()),
            R"([{"key":"storage.1.temperature.0","label":"Disk Sensor 0","temperature_c":31.0,)"
            R"("source":"MVD Native · hwmon drivetemp","detail":"sda · hwmon"}])");

  // Overwrites the same input with 200 degrees. The sensor still exists, so the error is now about
  // invalid entries and not about a missing sensor.
  test::set_temp(machine, 5, 1, "200000");
  const auto rejected = read_storage_temperatures(1);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.message(), "the kernel returned no valid storage temperature entries");
}

}  // namespace
}  // namespace mvd::hardware_core
