// The optional low-level sensor bridge ("MVD Hardware Core"): its folders
// and files, the checks that tell its state, the status record, and the
// setup, start and stop operations. The bridge reads the processor package
// and DIMM temperatures through the PawnIO driver, which does not exist on
// Linux: here nothing is downloaded, installed, written or started, every
// check answers from what the system shows, and the operations refuse with
// their reasons. Stopping still works on a bridge left by another system
// sharing the data folder, and never signals a process that is not proven
// to be that bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

inline constexpr std::string_view kBridgeScriptName = "mvd-hardware-core-bridge.ps1";
inline constexpr std::string_view kBridgeOutputName = "mvd-hardware-core.json";
inline constexpr std::string_view kBridgePidName = "mvd-hardware-core.pid";
inline constexpr std::string_view kAdvancedSensorsMarker = "advanced-sensors.enabled";

struct SensorBridgeStatus {
  bool installed = false;
  bool running = false;
  bool ready = false;
  std::string provider = "MVD Hardware Core";
  std::optional<std::string> executable;
  bool pawnio_installed = false;
  std::optional<std::string> pawnio_version;
  bool pawnio_device_ready = false;
  std::optional<std::uint32_t> pawnio_device_error;
  bool reboot_may_be_required = false;
  bool low_level_ready = false;
  bool hardware_core_modules_ready = false;
  bool hardware_core_bridge_running = false;
  bool hardware_core_bridge_ready = false;
  bool installer_selected = false;
  std::optional<std::string> install_location;
  std::string note;

  static constexpr auto json_fields() {
    using S = SensorBridgeStatus;
    return codec::record<S>(
        "SensorBridgeStatus", codec::field("installed", &S::installed), codec::field("running", &S::running),
        codec::field("ready", &S::ready), codec::field("provider", &S::provider),
        codec::nullable("executable", &S::executable), codec::field("pawnio_installed", &S::pawnio_installed),
        codec::nullable("pawnio_version", &S::pawnio_version),
        codec::field("pawnio_device_ready", &S::pawnio_device_ready),
        codec::nullable("pawnio_device_error", &S::pawnio_device_error),
        codec::field("reboot_may_be_required", &S::reboot_may_be_required),
        codec::field("low_level_ready", &S::low_level_ready),
        codec::field("hardware_core_modules_ready", &S::hardware_core_modules_ready),
        codec::field("hardware_core_bridge_running", &S::hardware_core_bridge_running),
        codec::field("hardware_core_bridge_ready", &S::hardware_core_bridge_ready),
        codec::field("installer_selected", &S::installer_selected),
        codec::nullable("install_location", &S::install_location), codec::field("note", &S::note));
  }
};

// What the driver's device probe found: usable, refused with a system error
// code, or neither.
struct PawnioDeviceProbe {
  bool ready = false;
  std::optional<std::uint32_t> error_code;
};

// The results of the checks, from which the status follows.
struct SensorBridgeChecks {
  std::optional<std::string> pawnio_version;
  PawnioDeviceProbe device;  // looked at only when a version was found
  bool modules_found = false;
  bool bridge_running = false;
  bool output_fresh = false;
  bool installer_selected = false;
  std::optional<std::string> install_location;
};

// The status as a pure function of the checks.
SensorBridgeStatus compute_sensor_bridge_status(const SensorBridgeChecks& checks);
// The checks run now, then the status. Creates nothing.
SensorBridgeStatus sensor_bridge_status();
// The record answered when the status job itself broke down.
SensorBridgeStatus fallback_sensor_bridge_status();

// Folders. The state folder holds the bridge's script, output and pid file:
// "configurations" of prepared storage, else the data folder, else
// "mvd-bridge-" + pid in the private temporary folder.
std::filesystem::path hardware_core_state_dir();
// Where the driver installer, the modules and the user's choice live: the
// data folder's "sensor-provider" (never the program's folder, which is not
// user data on this system), else "sensor-provider" in "mvd-sensors-" + pid
// in the private temporary folder. Nothing is created.
std::filesystem::path sensor_provider_dir();
// The data folder's "sensor-provider"; none without a data folder.
std::optional<std::filesystem::path> sensor_provider_lookup_dir();
// The first candidate folder holding IntelMSR.bin and one of the SMBus
// modules; read-only existence checks.
std::optional<std::filesystem::path> find_pawnio_modules_dir();

// The driver's installed version; none here, since there is no PawnIO for
// this system and nothing is run to look for one.
std::optional<std::string> pawnio_installed_version();

// "+4321\n" → 4321: trimmed, one optional "+", an unsigned 32-bit decimal.
std::optional<std::uint32_t> parse_bridge_pid(std::string_view text);
// The pid file names a live process of this user whose arguments hold this
// state folder's script path as one whole argument.
bool bridge_process_running();
// The output file was modified at most 15 s ago (not in the future).
bool bridge_output_fresh();
// The freshness rule on the output's age (now minus its modification time):
// from 0 to 15 s inclusive.
bool bridge_output_age_fresh(std::chrono::nanoseconds age);

// The operations behind the commands; each answers its message or fails
// with its text.
Result<std::string> install_pawnio_driver(bool force);
Result<std::string> run_configure_advanced_sensors(bool force_repair);
std::string run_remove_advanced_sensors();
Result<std::string> start_hardware_core_bridge(bool elevated);
Result<std::string> stop_hardware_core_bridge();

}  // namespace mvd
