// Everything the window shell receives at start-up, assembled once on the
// start-up thread: the configuration, the package identity, the icons, the
// access rules and the embedded page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access.hpp"
#include "config/asset_provider.hpp"
#include "config/shell_config.hpp"
#include "platform/result.hpp"

namespace mvd::config {

struct PackageIdentity {
  std::string display_name;
  SemVer version;
  std::string_view authors = "Mirvalde";
  std::string_view description = "Lightweight local Mirvalde for Ollama, hardware monitoring and workspaces";
  std::string_view package_name = "mirvalde";
};

struct WindowIcon {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, top row first
  std::uint32_t width = 0, height = 0;
};

struct AppContext {
  ShellConfig config;
  PackageIdentity package;
  std::optional<WindowIcon> app_icon;
  std::optional<WindowIcon> default_window_icon;
  AccessAuthority access;
  AssetProvider assets;
  std::vector<std::string> global_extension_scripts;
};

// The built-in texts that are parsed while the context is built; start-up
// passes them as they are.
struct ContextTexts {
  std::string_view version = kVersionText;
  std::string_view dev_url = kDevPageUrl;
  std::string_view window_label = kMainWindowLabel;
};

// Fails only when one of the texts does not parse.
Result<AppContext> build_app_context(const AssetTable& assets, const ContextTexts& texts = {});

}  // namespace mvd::config
