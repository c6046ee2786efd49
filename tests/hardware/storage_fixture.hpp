// Block devices and drive sensors laid out as sysfs has them: the device
// folders under devices/, the block entries and hwmon devices as links to
// them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_sysfs.hpp"

namespace mvd::test {

inline void link_sys(const FakeSysfs& machine, const std::string& target, const std::string& link) {
  std::filesystem::create_directories((machine.sys() / link).parent_path());
  std::filesystem::create_directory_symlink(machine.sys() / target, machine.sys() / link);
}

// A block device at `device_dir`/block/`name` (or devices/virtual/block),
// with its size in sectors and, unless empty, its rotational flag.
inline void add_block(const FakeSysfs& machine, const std::string& name, const std::string& device_dir,
                      std::uint64_t sectors, const std::string& rotational = "") {
  const std::string dir = device_dir.empty() ? "devices/virtual/block/" + name : device_dir + "/block/" + name;
  machine.write_sys(dir + "/size", std::to_string(sectors) + "\n");
  machine.write_sys(dir + "/stat", "0 0 0 0 0 0 0 0 0 0 0\n");
  if (!rotational.empty()) machine.write_sys(dir + "/queue/rotational", rotational + "\n");
  if (!device_dir.empty()) link_sys(machine, device_dir, dir + "/device");
  link_sys(machine, dir, "block/" + name);
}

// hwmon<n> named `name` whose device is `device_dir`.
inline void add_device_hwmon(const FakeSysfs& machine, int n, const std::string& name, const std::string& device_dir) {
  machine.add_hwmon(n, name);
  std::filesystem::create_directories(machine.sys() / device_dir);
  link_sys(machine, device_dir, "class/hwmon/hwmon" + std::to_string(n) + "/device");
}

inline void set_temp(const FakeSysfs& machine, int hwmon, int n, const std::string& milli,
                     const std::string& label = "") {
  const std::string dir = "class/hwmon/hwmon" + std::to_string(hwmon) + "/temp" + std::to_string(n);
  machine.write_sys(dir + "_input", milli + "\n");
  if (!label.empty()) machine.write_sys(dir + "_label", label + "\n");
}

inline constexpr const char* kNvmeController = "devices/pci0000:00/0000:00:01.0/nvme/nvme0";
inline constexpr const char* kAtaDisk = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";

// nvme0n1 (with a drive sensor) and sda beside the devices that are not
// disks: virtual ones, an optical drive and an empty card reader.
inline void add_disk_machine(const FakeSysfs& machine) {
  machine.write_sys(std::string(kNvmeController) + "/model", "Samsung SSD 980 1TB   \n");
  machine.write_sys(std::string(kNvmeController) + "/state", "live\n");
  add_block(machine, "nvme0n1", std::string(kNvmeController), 1953525168, "0");
  add_device_hwmon(machine, 2, "nvme", kNvmeController);
  set_temp(machine, 2, 1, "38850", "Composite");
  machine.write_sys(std::string(kAtaDisk) + "/model", "ST2000DM008-2FR1\n");
  machine.write_sys(std::string(kAtaDisk) + "/state", "running\n");
  add_block(machine, "sda", kAtaDisk, 3907029168, "1");
  for (const char* v : {"loop0", "zram0", "dm-0"}) add_block(machine, v, "", 2048, "0");
  add_block(machine, "sr0", "devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", 2097152, "1");
  add_block(machine, "sdb", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host2/target2:0:0/2:0:0:0", 0, "1");
}

}  // namespace mvd::test
