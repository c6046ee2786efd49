// The GPU adapters read from DRM cards in a fixture tree, the machine's
// figures beside them, and nvidia-smi's rows folded into the adapters.
#include <gtest/gtest.h>

#include "hardware/machine_profile.hpp"
#include "support/fake_sysfs.hpp"

namespace mvd {
namespace {

using test::DrmCard;
// The ull suffix makes every product built on this constant 64-bit: 16 * kGiB is 17179869184,
// which would not fit in 32 bits.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Flattens the list to "vendor|name|bytes;" per adapter, so one string comparison checks the
// count, the order and all three fields. Absent memory prints "-" while a stored 0 would print
// "0"; the Intel card set up with 0 bytes below expects "-", so a zero must arrive as absent.
std::string describe(const std::vector<DxgiAdapter>& adapters) {
  std::string out;
  for (const auto& a : adapters)
    out += a.vendor + "|" + a.name + "|" + (a.dedicated_vram_bytes ? std::to_string(*a.dedicated_vram_bytes) : "-") + ";";
  return out;
}

TEST(MachineProfile, AdaptersComeFromTheDrmCards) {
  struct Case {
    const char* what;
    std::vector<DrmCard> cards;
    std::vector<std::string> other_entries;
    std::string expected;
  };
  // Both rows share device 73BF and differ only in revision, so a name needs both keys to match:
  // revision 0xc1 gives the RX 6900 XT, while 0xff matches neither row and falls through to
  // pci.ids.
  const std::string amd_ids = "# List of AMDGPU IDs\n\n1.0.0\n73BF,\tC0,\tAMD Radeon RX 6800\n73BF,\tC1,\tAMD Radeon RX 6900 XT\n";
  // Cards are listed out of order on purpose. In the last row card 10 comes first and would also
  // sort before card 2 as text, yet the result must hold cards 2 to 9 and drop 10. The duplicate
  // row gives both cards the same PCI address and expects one adapter.
  const std::vector<Case> cases = {
      {"an AMD card with its VRAM, named from amdgpu.ids",
       {{0, "0x1002", "0x73bf", "0xc1", 16 * kGiB, "0000:03:00.0"}},
       {"card0-DP-1", "renderD128"},
       "amd|AMD Radeon RX 6900 XT|17179869184;"},
      {"Intel beside NVIDIA, in card order, named from pci.ids or by their ids",
       {{1, "0x10de", "0x2684", "0xa1", std::nullopt, "0000:01:00.0"},
        {0, "0x8086", "0x9a49", "0x01", 0, "0000:00:02.0"}},
       {},
       "intel|Intel GPU 8086:9a49|-;nvidia|AD102 [GeForce RTX 4090]|-;"},
      {"a virtio card and one without a vendor file are no adapters",
       {{0, "0x1af4", "0x1050", "0x01", std::nullopt, "0000:00:01.0"},
        {1, "", "0x1111", "0x02", std::nullopt, "0000:00:05.0"}},
       {},
       ""},
      {"two cards of one device are one adapter; an unknown revision is named by pci.ids",
       {{0, "0x1002", "0x73bf", "0xff", 8 * kGiB, "0000:03:00.0"},
        {1, "0x1002", "0x73bf", "0xff", 8 * kGiB, "0000:03:00.0"}},
       {},
       "amd|Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]|8589934592;"},
      {"nine cards: the first eight by number",
       {{10, "0x8086", "0x0010", "0x01", std::nullopt, "0000:00:10.0"},
        {2, "0x8086", "0x0002", "0x01", std::nullopt, "0000:00:02.0"},
        {3, "0x8086", "0x0003", "0x01", std::nullopt, "0000:00:03.0"},
        {4, "0x8086", "0x0004", "0x01", std::nullopt, "0000:00:04.0"},
        {5, "0x8086", "0x0005", "0x01", std::nullopt, "0000:00:05.0"},
        {6, "0x8086", "0x0006", "0x01", std::nullopt, "0000:00:06.0"},
        {7, "0x8086", "0x0007", "0x01", std::nullopt, "0000:00:07.0"},
        {8, "0x8086", "0x0008", "0x01", std::nullopt, "0000:00:08.0"},
        {9, "0x8086", "0x0009", "0x01", std::nullopt, "0000:00:09.0"}},
       {},
       "intel|Intel GPU 8086:0002|-;intel|Intel GPU 8086:0003|-;intel|Intel GPU 8086:0004|-;"
       "intel|Intel GPU 8086:0005|-;intel|Intel GPU 8086:0006|-;intel|Intel GPU 8086:0007|-;"
       "intel|Intel GPU 8086:0008|-;intel|Intel GPU 8086:0009|-;"},
  };
  for (const auto& c : cases) {
    // A new tree for each row keeps the cards of one case out of the next. It has to outlive the
    // enumeration, which takes no argument and finds its input through this fixture.
    test::FakeSysfs machine;
    machine.write_share("libdrm/amdgpu.ids", amd_ids);
    // The text covers the awkward parts of the format: a subsystem line with two tabs that must
    // not count as a device, spaces after the RTX 4090 name that must not reach the result, and an
    // Intel entry for 9a40 only, so 9a49 ends up as "Intel GPU 8086:9a49".
    machine.write_share("misc/pci.ids",
                        "# pci.ids\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                        "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n\t\t1002 0e3a  Radeon RX 6900 XT\n"
                        "10de  NVIDIA Corporation\n\t2684  AD102 [GeForce RTX 4090]  \n"
                        "8086  Intel Corporation\n\t9a40  Other\n");
    for (const auto& card : c.cards) machine.add_card(card);
    // Connectors and render nodes sit beside the cards in the same folder; counting card0-DP-1 as
    // a card would add an adapter to the expected string.
    for (const auto& e : c.other_entries) machine.add_drm_entry(e);
    EXPECT_EQ(describe(enumerate_dxgi_adapters()), c.expected) << c.what;
  }
}

TEST(MachineProfile, NamesAreTrimmedAndMemoryAndSwapRead) {
  test::FakeSysfs machine;
  // Spaces and tabs surround the name and the device id is in upper case, while the card reports
  // 0x15bf in lower case; the lookup must bridge both.
  machine.write_share("libdrm/amdgpu.ids", "1.0.0\n15BF,\tC1,\t  AMD Radeon 780M \t\n");
  machine.add_card({0, "0x1002", "0x15bf", "0xc1", std::nullopt, "0000:c4:00.0"});
  // MemFree is a mere 1 kB so that a reader taking it for the available memory is caught: the
  // expected figure comes from MemAvailable.
  machine.write_proc("meminfo", "MemTotal:       32768000 kB\nMemFree:  1 kB\nMemAvailable:   16384000 kB\n"
                                "SwapTotal:       2097148 kB\nSwapFree:        1000000 kB\n");
  const MachineProfile p = detect_machine_profile();
  EXPECT_EQ(p.os, "linux");
  EXPECT_FALSE(p.architecture.empty());
  EXPECT_EQ(describe(p.adapters), "amd|AMD Radeon 780M|-;");
  // The kernel's kB are units of 1024 bytes, so 32768000 becomes 33554432000.
  EXPECT_EQ(p.total_ram_bytes, 32768000ull * 1024);
  EXPECT_EQ(p.available_ram_bytes, 16384000ull * 1024);
  EXPECT_EQ(p.pagefile_total_bytes, 2097148ull * 1024);
}

TEST(MachineProfile, NvidiaSmiRowsFoldIntoTheNvidiaAdapters) {
  const DxgiAdapter intel{std::nullopt, "intel", "Intel GPU 8086:9a49"};
  const DxgiAdapter nv1{std::nullopt, "nvidia", "NVIDIA GPU 10de:2684"};
  // This adapter starts with 4 GiB, which lets the rows below show when an existing figure is kept
  // and when it is replaced.
  const DxgiAdapter nv2{4 * kGiB, "nvidia", "NVIDIA GPU 10de:1eb8"};
  struct Case {
    const char* what;
    std::vector<DxgiAdapter> adapters;
    std::vector<NvidiaGpuSample> rows;
    std::string expected;
  };
  auto row = [](std::string name, std::optional<float> total_mb) {
    NvidiaGpuSample s;
    s.name = std::move(name);
    s.memory_total_mb = total_mb;
    return s;
  };
  // Rows pair with NVIDIA adapters by position, not by name. Sizes are in units of 1048576 bytes:
  // 24564 becomes 25757220864. A row of 0 is treated like a missing figure, so T4 keeps its
  // 4294967296 bytes, and rows beyond the last adapter are appended.
  const std::vector<Case> cases = {
      {"row k onto the k-th NVIDIA adapter, Intel untouched",
       {intel, nv1, nv2},
       {row("RTX 4090", 24564), row("Tesla T4", 15360)},
       "intel|Intel GPU 8086:9a49|-;nvidia|RTX 4090|25757220864;nvidia|Tesla T4|16106127360;"},
      {"no adapters: rows appended in order", {}, {row("A", 1024), row("", std::nullopt)},
       "nvidia|A|1073741824;nvidia||-;"},
      {"an empty name changes only the memory; 0 or no memory keeps the adapter's",
       {nv1, nv2},
       {row("", 8192), row("T4", 0)},
       "nvidia|NVIDIA GPU 10de:2684|8589934592;nvidia|T4|4294967296;"},
      {"no rows, no change", {intel, nv2}, {}, "intel|Intel GPU 8086:9a49|-;nvidia|NVIDIA GPU 10de:1eb8|4294967296;"},
      {"more rows than adapters", {nv1}, {row("X", 1), row("Y", 2)}, "nvidia|X|1048576;nvidia|Y|2097152;"},
  };
  // Each case is copied because the merge changes the adapter list in place and the table is
  // const.
  for (auto c : cases) {
    merge_nvidia_smi_into_adapters(c.adapters, nvidia_smi_memory_rows(c.rows));
    EXPECT_EQ(describe(c.adapters), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace mvd
