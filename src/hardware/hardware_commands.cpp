/*
 * Connects the hardware view's command names to the functions that do the work, as blocking jobs
 * on the given run time. Some commands are bound with a fallback that supplies an answer of the
 * same kind when the job breaks down, and the GPU selection supplies a message instead. Argument
 * names such as "modelFile" are part of the interface to the caller and must match what it sends.
 */
#include "hardware/hardware_commands.hpp"

#include "app/message_catalog.hpp"
#include "hardware/gpu_inventory.hpp"
#include "hardware/hardware_core.hpp"
#include "hardware/multi_gpu.hpp"
#include "hardware/sensor_bridge.hpp"
#include "hardware/storage_snapshot.hpp"
#include "hardware/system_snapshot.hpp"
#include "ipc/blocking_fallback.hpp"
#include "ipc/command_registry.hpp"

namespace mvd {

void bind_hardware_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking("hardware_snapshot", run_time, [] { return sample_system_snapshot(hardware_state()); });
  ipc::bind_blocking_with_fallback(
      registry, "gpu_inventory", run_time, [](const std::string&) { return fallback_gpu_inventory(); },
      [] { return collect_gpu_inventory(); });
  ipc::bind_blocking_with_fallback(
      registry, "sensor_bridge_status", run_time, [](const std::string&) { return fallback_sensor_bridge_status(); },
      [] { return sensor_bridge_status(); });
  registry.bind_blocking(
      "configure_advanced_sensors", run_time, [](bool force) { return run_configure_advanced_sensors(force); },
      ipc::arg<bool>("forceRepair"));
  registry.bind_blocking("remove_advanced_sensors", run_time, [] { return run_remove_advanced_sensors(); });
  registry.bind_blocking(
      "start_sensor_bridge", run_time, [](bool elevated) { return start_hardware_core_bridge(elevated); },
      ipc::arg<bool>("elevated"));
  registry.bind_blocking("stop_sensor_bridge", run_time, [] { return stop_hardware_core_bridge(); });
  ipc::bind_blocking_with_fallback(
      registry, "storage_snapshot", run_time, [](const std::string&) { return fallback_storage_snapshot(); },
      [] { return query_storage_disks(); });
  // Of the fallbacks bound here, this one passes on the reason, which ends up in the snapshot's
  // notes.
  ipc::bind_blocking_with_fallback(
      registry, "mvd_hardware_core_snapshot", run_time,
      [](const std::string& why) { return hardware_core::fallback_hardware_core_snapshot(why); },
      [](std::vector<std::uint32_t> disks) { return hardware_core::read_native_sensors(disks); },
      ipc::arg<std::vector<std::uint32_t>>("diskIndices"));
  // The fallback asks for the options of an empty model file with no GPUs, so it does not repeat
  // the inventory that may have failed.
  ipc::bind_blocking_with_fallback(
      registry, "model_gpu_options", run_time, [](const std::string&) { return gpu_options_for_model("", {}); },
      [](std::string model_file) { return gpu_options_for_model(model_file, collect_gpu_inventory().gpus); },
      ipc::arg<std::string>("modelFile"));
  registry.bind_blocking_with_breakdown(
      "model_gpu_select", run_time, [](const std::string&) { return i18n_translate("gpu.multi_unavailable"); },
      [](std::string model_file, std::string mode) {
        // The inventory is taken anew for each selection, so the mode is judged against the GPUs
        // present now and not against the list the page last showed.
        return select_gpu_mode(model_file, mode, collect_gpu_inventory().gpus);
      },
      ipc::arg<std::string>("modelFile"), ipc::arg<std::string>("mode"));
}

}  // namespace mvd
