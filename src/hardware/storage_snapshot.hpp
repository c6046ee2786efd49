// The machine's physical disks from sysfs: model, media and bus, size, the
// kernel's device state, the drive's own temperature where its driver
// exposes one (NVMe, drivetemp), and activity over a short sampling window.
// No health verdict, wear or power-on time: those need privileged SMART
// access, so they stay empty or null rather than guessed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct DiskSample {
  std::string id;
  std::string name;
  std::string media_type;
  std::string bus_type;
  std::uint64_t size_bytes = 0;
  std::string health;
  std::string operational_status;
  std::optional<float> temperature_c;
  std::optional<float> temperature_max_c;
  std::optional<float> wear_pct;
  std::optional<std::uint64_t> power_on_hours;
  std::optional<float> utilization_pct;
  std::optional<std::uint64_t> read_bytes_per_sec;
  std::optional<std::uint64_t> write_bytes_per_sec;

  static constexpr auto json_fields() {
    using S = DiskSample;
    return codec::record<S>(
        "DiskSample", codec::field("id", &S::id), codec::field("name", &S::name),
        codec::field("media_type", &S::media_type), codec::field("bus_type", &S::bus_type),
        codec::field("size_bytes", &S::size_bytes), codec::field("health", &S::health),
        codec::field("operational_status", &S::operational_status),
        codec::nullable("temperature_c", &S::temperature_c),
        codec::nullable("temperature_max_c", &S::temperature_max_c), codec::nullable("wear_pct", &S::wear_pct),
        codec::nullable("power_on_hours", &S::power_on_hours),
        codec::nullable("utilization_pct", &S::utilization_pct),
        codec::nullable("read_bytes_per_sec", &S::read_bytes_per_sec),
        codec::nullable("write_bytes_per_sec", &S::write_bytes_per_sec));
  }
};

struct StorageSnapshot {
  std::vector<DiskSample> disks;
  std::optional<std::string> error;

  static constexpr auto json_fields() {
    using S = StorageSnapshot;
    return codec::record<S>("StorageSnapshot", codec::field("disks", &S::disks), codec::nullable("error", &S::error));
  }
};

// One physical disk of {sys}/block; its position in the listing is the disk
// number the page sends back for drive temperatures.
struct BlockDisk {
  std::string block;                 // "nvme0n1"
  std::filesystem::path dir;         // {sys}/block/nvme0n1
  std::string device_path;           // canonical path below the sys root
};

// The disks, virtual devices, optical drives and empty slots left out,
// sorted by name byte-wise. Fails with the system's text when the folder
// cannot be listed.
Result<std::vector<BlockDisk>> list_block_disks();

// One hwmon folder of {sys}/class/hwmon.
struct HwmonChip {
  std::string folder;                // "hwmon3"
  std::filesystem::path dir;
  std::string name;                  // its `name`, trimmed
  std::filesystem::path device;      // canonical `device`, empty when none
  std::vector<std::pair<int, std::filesystem::path>> temp_inputs;  // temp<N>_input by N
};

// Every hwmon folder, by its number.
std::vector<HwmonChip> list_hwmon_chips();
// The hwmon whose device is the disk's device.
std::optional<HwmonChip> disk_hwmon(const BlockDisk& disk, const std::vector<HwmonChip>& chips);
// A sysfs millidegree file; none when unreadable or not a whole number.
std::optional<long long> read_millidegrees(const std::filesystem::path& file);

// Waits between the two activity reads and answers the time that passed.
using StorageSampleWait = std::function<std::chrono::nanoseconds()>;

// Blocking (about 250 ms); never fails: errors go into `error`.
StorageSnapshot query_storage_disks();
StorageSnapshot query_storage_disks(const StorageSampleWait& wait);
// The answer when the sampling job itself broke down.
StorageSnapshot fallback_storage_snapshot();

}  // namespace mvd
