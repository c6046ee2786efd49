// The disks from a fake sysfs: which block devices count, their fields, the
// activity over the sampling window, and the errors.
#include "hardware/storage_snapshot.hpp"

#include <gtest/gtest.h>

#include "hardware/storage_fixture.hpp"
#include "records/codec/codec.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// The callback stands in for the wait between the two counter reads and returns the window's
// length, so the figures are exact and no time passes. Ids are numbered after filtering: the
// virtual devices, the optical drive and the empty reader take none.
TEST(StorageSnapshot, ListsThePhysicalDisksWithTheirFieldsAndActivity) {
  test::FakeSysfs machine;
  test::add_disk_machine(machine);
  machine.write_sys(std::string(test::kNvmeController) + "/block/nvme0n1/stat",
                    "  100 0 4000 10 50 0 800 5 0 1000 15 0 0 0 0\n");
  // A second sensor with a higher reading, which must not replace the one labelled Composite as
  // the disk's temperature.
  test::set_temp(machine, 2, 2, "41000", "Sensor 1");
  machine.write_sys("class/hwmon/hwmon2/temp1_highest", "70850\n");
  // The sectors read go from 4000 to 12192. Those 8192 sectors of 512 bytes are 4194304 bytes, and
  // over a quarter second that gives 16777216 per second. Busy time grows by 125 ms out of 250,
  // hence 50 percent.
  const auto snapshot = query_storage_disks([&] {
    // 125 ms busy and 8192 sectors read within a 250 ms window.
    machine.write_sys(std::string(test::kNvmeController) + "/block/nvme0n1/stat",
                      "  164 0 12192 60 50 0 800 5 0 1125 90 0 0 0 0\n");
    return std::chrono::nanoseconds(250ms);
  });
  EXPECT_EQ(codec::to_compact(snapshot),
            R"({"disks":[)"
            R"({"id":"0","name":"Samsung SSD 980 1TB","media_type":"SSD","bus_type":"NVMe","size_bytes":1000204886016,)"
            R"("health":"","operational_status":"live","temperature_c":38.85,"temperature_max_c":70.85,"wear_pct":null,)"
            R"("power_on_hours":null,"utilization_pct":50.0,"read_bytes_per_sec":16777216,"write_bytes_per_sec":0},)"
            R"({"id":"1","name":"ST2000DM008-2FR1","media_type":"HDD","bus_type":"SATA","size_bytes":2000398934016,)"
            R"("health":"","operational_status":"running","temperature_c":null,"temperature_max_c":null,)"
            R"("wear_pct":null,"power_on_hours":null,"utilization_pct":0.0,"read_bytes_per_sec":0,)"
            R"("write_bytes_per_sec":0}],"error":null})");
}

// A rotational flag of 0 gives SSD and 1 gives HDD, while a missing flag or another value such as
// 2 gives Unspecified. The disks are expected in name order, not in the order they are added.
TEST(StorageSnapshot, BusAndMediaFollowTheDevicePathAndName) {
  test::FakeSysfs machine;
  add_block(machine, "vda", "devices/pci0000:00/0000:00:04.0/virtio1", 41943040);
  add_block(machine, "mmcblk0", "devices/platform/soc/mmc0/mmc0:0001", 62333952, "0");
  add_block(machine, "sdc", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host3/target3:0:0/3:0:0:0", 100, "2");
  add_block(machine, "sdd", "devices/platform/host4/target4:0:0/4:0:0:0", 100, "1");
  // The stat counters go back between the reads: no activity figures.
  const auto snapshot = query_storage_disks([&] {
    // The second read of sdd finds an empty file, so its figures are null. The counters of vda are
    // readable and unchanged, which gives 0 instead.
    machine.write_sys("devices/platform/host4/target4:0:0/4:0:0:0/block/sdd/stat", "");
    return std::chrono::nanoseconds(250ms);
  });
  ASSERT_EQ(snapshot.disks.size(), 4u);
  struct Row {
    const char* name;
    const char* media;
    const char* bus;
  };
  const Row want[] = {{"mmcblk0", "SSD", "MMC"}, {"sdc", "Unspecified", "USB"}, {"sdd", "HDD", "SCSI"},
                      {"vda", "Unspecified", "Virtio"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(snapshot.disks[i].id, std::to_string(i));
    EXPECT_EQ(snapshot.disks[i].name, want[i].name);
    EXPECT_EQ(snapshot.disks[i].media_type, want[i].media);
    EXPECT_EQ(snapshot.disks[i].bus_type, want[i].bus);
    EXPECT_EQ(snapshot.disks[i].operational_status, "");
  }
  EXPECT_EQ(snapshot.disks[2].utilization_pct, std::nullopt);
  EXPECT_EQ(snapshot.disks[2].read_bytes_per_sec, std::nullopt);
  EXPECT_EQ(snapshot.disks[3].read_bytes_per_sec, 0u);
}

// The counter rises by 400 ms in a 250 ms window, which would be 160 percent without the cap. The
// size of 8 sectors gives 4096 bytes.
TEST(StorageSnapshot, BusyTimeIsCappedAtTheWholeWindow) {
  test::FakeSysfs machine;
  add_block(machine, "vda", "devices/pci0000:00/0000:00:04.0/virtio1", 8);
  const auto snapshot = query_storage_disks([&] {
    machine.write_sys("devices/pci0000:00/0000:00:04.0/virtio1/block/vda/stat", "0 0 0 0 0 0 0 0 0 400 0\n");
    return std::chrono::nanoseconds(250ms);
  });
  ASSERT_EQ(snapshot.disks.size(), 1u);
  EXPECT_EQ(snapshot.disks[0].utilization_pct, 100.0f);
  EXPECT_EQ(snapshot.disks[0].size_bytes, 4096u);
}

// Without a block folder the read fails and the error is reported. Adding loop0 creates that
// folder, so the list is then empty without an error, as a virtual device does not count.
TEST(StorageSnapshot, ErrorsAndEmptyMachines) {
  test::FakeSysfs machine;
  EXPECT_EQ(codec::to_compact(query_storage_disks([] { return std::chrono::nanoseconds(0); })),
            R"({"disks":[],"error":"Lecture du stockage impossible: No such file or directory"})");
  add_block(machine, "loop0", "", 2048);
  EXPECT_EQ(codec::to_compact(query_storage_disks([] { return std::chrono::nanoseconds(0); })),
            R"({"disks":[],"error":null})");
  EXPECT_EQ(codec::to_compact(fallback_storage_snapshot()), R"({"disks":[],"error":"Lecture du stockage interrompue"})");
}

// The tool samples in its own process, out of reach of a callback, so the test checks the identity
// fields and the closing null error but no activity figures.
TEST(StorageSnapshot, ThroughTheDispatcher) {
  test::FakeSysfs machine;
  test::add_disk_machine(machine);
  test::LineProcess tool({MVD_IPC_TOOL, "--sys-root", machine.sys().string()});
  const auto line = tool.ask(R"({"id":1,"cmd":"storage_snapshot"})", 30000);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with(R"({"id":1,"ok":true,"value":{"disks":[{"id":"0","name":"Samsung SSD 980 1TB",)"))
      << *line;
  EXPECT_NE(line->find(R"({"id":"1","name":"ST2000DM008-2FR1","media_type":"HDD","bus_type":"SATA",)"),
            std::string::npos)
      << *line;
  EXPECT_TRUE(line->ends_with(R"(}],"error":null}})")) << *line;
}

}  // namespace
}  // namespace mvd
