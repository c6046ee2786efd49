// mvd_updater (src/updater/): the updater's boot bookkeeping, the minisign
// verifier, the update check and their commands. Calls mvd_app, mvd_config,
// mvd_ipc, mvd_net, records and mvd_platform.
//
// Version texts as the updater orders them: three unsigned 64-bit numbers,
// compared as numbers (0.9.0 is older than 0.10.0).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mvd::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// Trimmed of white space, every leading lower-case "v" dropped, then exactly
// three "."-separated decimal parts, each with an optional "+"; a part that
// is empty, holds anything else or passes 64 bits refuses the whole text.
std::optional<Version> parse_version(std::string_view text);

// True only when both texts parse and a is the lower version.
bool version_older(std::string_view a, std::string_view b);

}  // namespace mvd::updater
