#include "planning/runtime_probes.hpp"

#include "runtime/managed_runtime.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd::planning {

std::optional<ProbedRuntime> probe_runtime_backend(std::string_view word) {
  const auto vendor = backend_vendor(word);
  if (!vendor) return std::nullopt;
  const auto exe = managed_runtime_executable_for_backend(managed_runtime_search_dirs(), *vendor);
  if (!exe) return std::nullopt;
  const auto stamp = binary_file_stamp(*exe);
  if (!stamp) return std::nullopt;
  ProbedRuntime probe{std::string(word), {}, parse_runtime_help(runtime_help_text(*stamp, *exe))};
  if (probe.caps.supports_list_devices) probe.devices = parse_list_devices(runtime_list_devices(*stamp, *exe));
  return probe;
}

std::vector<ProbedRuntime> probe_runtime_backends(const std::vector<std::string>& words) {
  std::vector<ProbedRuntime> out;
  for (const auto& w : words)
    if (auto p = probe_runtime_backend(w)) out.push_back(std::move(*p));
  return out;
}

}  // namespace mvd::planning
