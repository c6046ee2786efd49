// A machine as the readers see it: a sys, proc and share tree in a
// temporary folder, laid out as the kernel lays them out (DRM cards whose
// `device` is a relative link to their PCI device, hwmon folders, /proc
// texts). Installed as the machine roots for the helper's lifetime.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/system_roots.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

struct DrmCard {
  int number = 0;
  std::string vendor;  // "0x1002"; empty: no vendor file
  std::string device;  // "0x73bf"
  std::string revision = "0xc1";
  std::optional<std::uint64_t> vram_total;  // mem_info_vram_total
  std::string slot;    // PCI address; cards that share one are one device
};

class FakeSysfs {
 public:
  FakeSysfs();
  ~FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  platform::SystemRoots roots() const;
  std::filesystem::path sys() const { return dir_.path() / "sys"; }
  std::filesystem::path proc() const { return dir_.path() / "proc"; }
  std::filesystem::path share() const { return dir_.path() / "share"; }

  void add_card(const DrmCard& card) const;
  // Another entry of class/drm that is not a card (a connector, a render node).
  void add_drm_entry(const std::string& name) const;
  // hwmon<n> with its `name`, an optional device link to a PCI slot.
  void add_hwmon(int n, const std::string& name, const std::string& slot = "") const;
  void write_sys(const std::string& relative, const std::string& text) const;
  void write_proc(const std::string& relative, const std::string& text) const;
  void write_share(const std::string& relative, const std::string& text) const;

 private:
  std::filesystem::path device_dir(const std::string& slot) const;
  TempDir dir_;
};

}  // namespace mvd::test
