// The updater's settings: the "updater" section of the window shell's
// configuration, read anew at every call. The program's own is built in
// (config::builtin_updater_settings); only a tool or test host that drives
// the commands without the product installs another source, so no variable
// of the product can replace the build's key.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/json/value.hpp"

namespace mvd::updater {

// The section as JSON ("endpoints", "pubkey", ...).
json::Value current_updater_settings();
// Replaces where current_updater_settings reads from; set before the
// commands run (tools and test hosts only).
void set_updater_settings_source(std::function<json::Value()> source);

// The string items of "endpoints", trimmed, the blank ones left out.
std::vector<std::string> configured_endpoints(const json::Value& section);
// "pubkey" trimmed; empty when absent or not a string.
std::string configured_pubkey(const json::Value& section);
// Neither empty nor the build's placeholder text.
bool pubkey_configured(std::string_view pubkey);

}  // namespace mvd::updater
