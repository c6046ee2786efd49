// What each managed runtime build supports, read from its own `--help` and,
// when it offers one, `--list-devices` output. The texts come through the
// host's caches, so an unchanged executable runs once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/help_parsers.hpp"

namespace mvd::planning {

struct ProbedRuntime {
  std::string backend;  // the word probed, as given
  std::vector<ListedDevice> devices;
  RuntimeBinaryCaps caps;
  friend bool operator==(const ProbedRuntime&, const ProbedRuntime&) = default;
};

// None for a word without a vendor, a build the package lacks or a file
// that cannot be stamped.
std::optional<ProbedRuntime> probe_runtime_backend(std::string_view word);
// The probes that exist, in the order of the words.
std::vector<ProbedRuntime> probe_runtime_backends(const std::vector<std::string>& words);

}  // namespace mvd::planning
