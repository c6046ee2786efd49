// The report of one running local server, measured on demand outside the
// registry lock: who it is, how it was started, the context it serves and
// what GPU memory it costs; confirmed afterwards to be the same process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"
#include "runtime/process_scans.hpp"

namespace mvd {
class RunTime;
namespace ipc {
class CommandRegistry;
}

inline constexpr const char* kInstanceNotLoadedText = "Instance non chargée";
inline constexpr const char* kInstanceReplacedText = "Instance arrêtée ou remplacée pendant la mesure";

struct InstanceReport {
  std::string instance_id;
  std::uint32_t pid = 0;
  std::string endpoint;
  std::string executable;
  std::string arguments;
  std::string environment;
  std::optional<std::uint32_t> observed_context;
  std::optional<std::uint64_t> process_vram;
  std::optional<std::uint64_t> card_vram;
  std::vector<std::string> gpus_used;
  json::Value vram_before_mib = json::Array{};  // [[name, MiB], ...]
  json::Value vram_after_mib = json::Array{};
  std::optional<std::uint64_t> process_memory_mib;
  bool running = true;

  static constexpr auto json_fields() {
    using R = InstanceReport;
    return codec::record<R>(
        "InstanceReport", codec::field("instance_id", &R::instance_id), codec::field("pid", &R::pid),
        codec::field("endpoint", &R::endpoint), codec::field("executable", &R::executable),
        codec::field("arguments", &R::arguments), codec::field("environment", &R::environment),
        codec::field("observed_context", &R::observed_context), codec::field("process_vram", &R::process_vram),
        codec::field("card_vram", &R::card_vram), codec::field("gpus_used", &R::gpus_used),
        codec::field("vram_before_mib", &R::vram_before_mib), codec::field("vram_after_mib", &R::vram_after_mib),
        codec::field("process_memory_mib", &R::process_memory_mib), codec::field("running", &R::running));
  }
};

std::optional<GpuProcessRow> find_compute_app_of_pid(std::vector<GpuProcessRow> rows, std::uint32_t pid);
// Blocking.
Result<InstanceReport> measure_instance_report(const std::string& instance_id);

void bind_instance_report_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
