// mvd_config (src/config/): the window's build settings, security policy and
// the embedded page. Calls records and mvd_platform.
//
// The window shell's build-time configuration: who the application is, its
// one window, the page's security policy, the development page address, the
// bundle's icons and the extension settings (the updater's). Everything is
// compiled in; only the app folder root may be set by start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd::config {

inline constexpr std::string_view kProductName = "Mirvalde";
inline constexpr std::string_view kVersionText = "0.3.10";
inline constexpr std::string_view kIdentifier = "local.mirvalde.app";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDevPageUrl = "http://localhost:1420/";
inline constexpr std::string_view kBuiltPageFolder = "../dist";

// The page's policy before the shell adds the script hashes. The page talks
// to the native side through the shell's message bridge, not the network,
// so it may open no connection at all; frames come from its own origin or
// from a loopback server (the workspace preview); images may also be data:
// (a page capture shown before it is stored). No base, form target or
// plug-in may redirect what the page loads or sends.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'none'; frame-src 'self' http://127.0.0.1:*; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; object-src 'none'";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string text() const;
};
// "MAJOR.MINOR.PATCH" with optional "-pre" and "+build"; numbers without
// leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct HttpUrl {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
};
// An http or https address with a host, an optional port and a path.
Result<HttpUrl> parse_http_url(std::string_view text);

struct Size {
  double width = 0, height = 0;
};

struct WindowSettings {
  std::string label = std::string(kMainWindowLabel);
  bool create_at_start = true;
  std::string page = "index.html";
  std::string title;
  Size inner_size{1360, 840};
  Size min_inner_size{940, 620};
  std::optional<Size> max_inner_size;  // none
  bool centred = false;
  bool resizable = true, maximisable = true, minimisable = true, closable = true;
  bool fullscreen = false, maximised = false;
  bool visible = true, focused = true, focusable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, all_workspaces = false, skip_taskbar = false;
  bool content_protected = false;
  bool file_drop = true;
  bool zoom_hotkeys = false;
  bool autofill = true, link_preview = true;
};

// The page's JSON entry "updater" of the extension settings. The endpoint is
// built from the update host given at build time; without one the list is
// empty. The key is the build's minisign public key, empty by default.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool signed_version_required = true;
  std::string windows_install_mode = "passive";

  static constexpr std::string_view kEndpointPath = "/updates/mvd/beta/latest.json";
  static constexpr std::string_view kPlaceholderKey = "RUNTIME_CONFIGURED_AT_BUILD_TIME";

  json::Value to_json() const;
};
UpdaterSettings builtin_updater_settings();

// Where the shell keeps its own folders (the web view's profile among them).
// Unset: folders named after the identifier in the data folder. One root:
// data, configuration and local data are the root, the cache its "caches".
struct AppFolderRoot {
  std::filesystem::path root;
  std::filesystem::path data() const { return root; }
  std::filesystem::path cache() const { return root / "caches"; }
  std::filesystem::path logs() const { return root / "logs"; }
};

struct ShellConfig {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string security_policy;
  HttpUrl dev_url;
  std::string built_page_folder;
  std::vector<std::string> bundle_icons;
  std::vector<std::pair<std::string, json::Value>> extensions;  // name -> settings
  std::optional<AppFolderRoot> app_folder_root;

  const WindowSettings* window(std::string_view label) const;
  const json::Value* extension(std::string_view name) const;
};

// The policy as sent with an HTML page: the script hashes join 'self' in the
// script sources.
std::string content_security_policy(std::string_view base, const std::vector<std::string_view>& script_hashes);

}  // namespace mvd::config
