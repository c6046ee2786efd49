// Facts about a runtime executable and a model file before a server starts:
// the executable's identity at one moment (`BinaryProof`, key of every cache
// of facts learned by running it), the path checks with their French texts,
// bounded captures of `--help` and `--list-devices` with a process-wide cache
// keyed by the proof, and per-GPU device probes of the managed runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

using u128 = unsigned __int128;

struct BinaryProof {
  std::string path;
  std::uint64_t size = 0;
  u128 modified_unix_nanos = 0;
  std::uint64_t file_token = 0;

  // Equal only when this proof's path is not empty and every field matches.
  bool eq(const BinaryProof& other) const;
  // `BinaryProof { path: "...", size: 1, modified_unix_nanos: 2, file_token: 3 }`
  std::string text() const;
};

std::string u128_decimal(u128 v);

// Follows links; "Binaire illisible." when the metadata cannot be read. The
// token mixes the creation (birth) time and the last-write time as Windows
// file-time counts, so a replaced file with equal size and times differs.
Result<BinaryProof> binary_file_stamp(const std::filesystem::path& path);

Result<std::filesystem::path> check_runtime_executable(std::string_view text);
Result<std::filesystem::path> check_model_file(std::string_view text);

// The executable run with one argument for at most 3 s: standard output then
// standard error, decoded; empty on any failure or overrun.
std::string capture_runtime_output(const std::filesystem::path& executable, std::string_view argument);
std::string runtime_help_text(const BinaryProof& proof, const std::filesystem::path& executable);
std::string runtime_list_devices(const BinaryProof& proof, const std::filesystem::path& executable);

// One GPU of the inventory as the planning sees it; `usable` is the
// inventory's `compatible`.
struct PlanGpu {
  std::string id;
  std::string name;
  std::string vendor;
  std::string backend;
  std::uint64_t vram_bytes = 0;
  std::uint32_t device_index = 0;
  bool usable = false;
  friend bool operator==(const PlanGpu&, const PlanGpu&) = default;
  static constexpr auto json_fields() {
    using G = PlanGpu;
    return codec::record<G>("PlanGpu", codec::field("id", &G::id), codec::field("name", &G::name),
                            codec::field("vendor", &G::vendor), codec::field("vram_bytes", &G::vram_bytes),
                            codec::field("usable", &G::usable), codec::field("backend", &G::backend),
                            codec::field("device_index", &G::device_index));
  }
};
// The launcher's name for the same row.
using PlanGpuRow = PlanGpu;

struct RuntimeDeviceProbe {
  std::string vendor;
  std::string executable;
  PlanGpuRow gpu;
  std::string isolation_variable;
  std::string isolation_value;
  std::string device_list;
  bool device_selection = false;
};

std::vector<RuntimeDeviceProbe> probe_runtime_devices(const std::vector<std::filesystem::path>& dirs,
                                                      const std::vector<PlanGpuRow>& rows,
                                                      const std::optional<std::string>& gpu_id);

// "amd" for amd/vulkan, "nvidia" for nvidia/cuda, "cpu" for cpu; exact words.
std::optional<std::string> backend_vendor(std::string_view word);

}  // namespace mvd
