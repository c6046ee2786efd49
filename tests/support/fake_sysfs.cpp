/*
 * Builds a throwaway sys, proc and share tree and installs it as the system roots while the object
 * lives. Cards and hwmon entries given the same slot meet in one device folder, which device_dir
 * names.
 */
#include "support/fake_sysfs.hpp"

namespace mvd::test {

namespace fs = std::filesystem;

FakeSysfs::FakeSysfs() {
  for (const char* d : {"sys/class/drm", "sys/class/hwmon", "sys/devices/pci0000:00", "proc", "share"})
    fs::create_directories(dir_.path() / d);
  platform::set_system_roots_for_tests(roots());
}

// Runs before dir_ is destroyed, so the roots stop naming the tree first.
FakeSysfs::~FakeSysfs() { platform::set_system_roots_for_tests({}); }

platform::SystemRoots FakeSysfs::roots() const { return {sys(), proc(), share()}; }

fs::path FakeSysfs::device_dir(const std::string& slot) const { return sys() / "devices/pci0000:00" / slot; }

void FakeSysfs::add_card(const DrmCard& card) const {
  const std::string name = "card" + std::to_string(card.number);
  const fs::path device = device_dir(card.slot);
  fs::create_directories(device / "drm" / name);
  if (!card.vendor.empty()) write_file(device / "vendor", card.vendor + "\n");
  write_file(device / "device", card.device + "\n");
  write_file(device / "revision", card.revision + "\n");
  // Tests presence, not value: a total of 0 still writes "0", and only nullopt leaves the file
  // out.
  if (card.vram_total) write_file(device / "mem_info_vram_total", std::to_string(*card.vram_total) + "\n");
  // As the kernel has them: the class entry and the card's device are
  // relative links.
  fs::create_directory_symlink("../../../" + card.slot, device / "drm" / name / "device");
  // Resolved from sys/class/drm, so two steps up reach sys. A card number used twice throws here
  // or at the link above.
  fs::create_directory_symlink("../../devices/pci0000:00/" + card.slot + "/drm/" + name, sys() / "class/drm" / name);
}

void FakeSysfs::add_drm_entry(const std::string& name) const { fs::create_directories(sys() / "class/drm" / name); }

void FakeSysfs::add_hwmon(int n, const std::string& name, const std::string& slot) const {
  const fs::path dir = sys() / "class/hwmon" / ("hwmon" + std::to_string(n));
  fs::create_directories(dir);
  write_file(dir / "name", name + "\n");
  if (!slot.empty()) {
    // Made here too, so the link has a target whether or not add_card ran for this slot.
    fs::create_directories(device_dir(slot));
    fs::create_directory_symlink("../../../devices/pci0000:00/" + slot, dir / "device");
  }
}

void FakeSysfs::write_sys(const std::string& relative, const std::string& text) const {
  // A leading slash in relative would make operator/ drop the sys root.
  fs::create_directories((sys() / relative).parent_path());
  write_file(sys() / relative, text);
}

void FakeSysfs::write_proc(const std::string& relative, const std::string& text) const {
  fs::create_directories((proc() / relative).parent_path());
  write_file(proc() / relative, text);
}

void FakeSysfs::write_share(const std::string& relative, const std::string& text) const {
  fs::create_directories((share() / relative).parent_path());
  write_file(share() / relative, text);
}

}  // namespace mvd::test
