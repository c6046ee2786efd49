// What each managed runtime build supports, read from its own `--help` and,
// when it offers one, `--list-devices` output. The texts come through the
// host's caches, so an unchanged executable runs once per process.
#pragma once

#include <filesystem>
#include <functional>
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
// The package's build for a vendor ("nvidia", "amd"), none when it has none.
using BuildLookup = std::function<std::optional<std::filesystem::path>(std::string_view vendor)>;
// The same with the builds looked up by the caller, who may already know them.
std::vector<ProbedRuntime> probe_runtime_backends(const std::vector<std::string>& words, const BuildLookup& build);

}  // namespace mvd::planning
