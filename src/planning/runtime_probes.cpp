/*
 * Follows a back end word to its vendor, executable, file stamp and finally parsed capabilities.
 * The public functions all end in probe_with and differ in who supplies the builds.
 */
#include "planning/runtime_probes.hpp"

#include "runtime/managed_runtime.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd::planning {

namespace {

std::optional<ProbedRuntime> probe_with(std::string_view word, const BuildLookup& build) {
  const auto vendor = backend_vendor(word);
  if (!vendor) return std::nullopt;
  const auto exe = build(*vendor);
  if (!exe) return std::nullopt;
  const auto stamp = binary_file_stamp(*exe);
  if (!stamp) return std::nullopt;
  ProbedRuntime probe{std::string(word), {}, parse_runtime_help(runtime_help_text(*stamp, *exe))};
  // The help must be parsed first, since devices are asked only of a build that announces the
  // option; otherwise the list stays empty.
  if (probe.caps.supports_list_devices) probe.devices = parse_list_devices(runtime_list_devices(*stamp, *exe));
  return probe;
}

// The search folders are captured once for the life of the lookup; the executable is looked up at
// each call.
BuildLookup package_builds() {
  return [dirs = managed_runtime_search_dirs()](std::string_view vendor) -> std::optional<std::filesystem::path> {
    auto exe = managed_runtime_executable_for_backend(dirs, vendor);
    if (!exe) return std::nullopt;
    return std::move(exe).value();
  };
}

}  // namespace

std::optional<ProbedRuntime> probe_runtime_backend(std::string_view word) { return probe_with(word, package_builds()); }

std::vector<ProbedRuntime> probe_runtime_backends(const std::vector<std::string>& words) {
  return probe_runtime_backends(words, package_builds());
}

std::vector<ProbedRuntime> probe_runtime_backends(const std::vector<std::string>& words, const BuildLookup& build) {
  std::vector<ProbedRuntime> out;
  // Words without a probe are dropped, so match results by their backend field, not by index.
  for (const auto& w : words)
    if (auto p = probe_with(w, build)) out.push_back(std::move(*p));
  return out;
}

}  // namespace mvd::planning
