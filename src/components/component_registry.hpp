// mvd_components (src/components/): component manifests, their loader and
// registry, the built-in model manifests, guardrails and agent providers.
// Calls mvd_runtime, mvd_profiles, mvd_app, mvd_ipc, records and mvd_platform.
//
// The machine-local component registry, "registry.json" in the components
// folder: which components are installed on this machine, where, how far
// they are trusted and how their process starts. Nothing is kept in memory;
// every load reads the file, every save replaces it whole (atomically).
// Paths are POSIX: absolute means a leading "/", keys compare exactly, and
// links are resolved with realpath before the inside-the-root check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/component_manifest.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {
enum class ComponentTrust : std::uint8_t { Builtin, UserInstalled, ExternalUntrusted };
enum class InstallationStatus : std::uint8_t { Installed, Missing, Misconfigured };
}  // namespace mvd

template <>
struct mvd::codec::EnumNames<mvd::ComponentTrust> {
  static constexpr std::array<std::string_view, 3> names = {"builtin", "user_installed", "external_untrusted"};
};
template <>
struct mvd::codec::EnumNames<mvd::InstallationStatus> {
  static constexpr std::array<std::string_view, 3> names = {"installed", "missing", "misconfigured"};
};

namespace mvd::components {

struct ProcessLaunchSpec {
  std::string program;
  std::vector<std::string> args;
  std::string working_dir;

  friend bool operator==(const ProcessLaunchSpec&, const ProcessLaunchSpec&) = default;
  static constexpr auto json_fields() {
    using P = ProcessLaunchSpec;
    return codec::record<P>("ProcessLaunchSpec", codec::field("program", &P::program),
                            codec::field("args", &P::args), codec::field("working_dir", &P::working_dir));
  }
};

struct InstalledComponent {
  ComponentType component_type{};
  std::string component_id;
  std::string component_version;
  std::string resolved_location;
  std::string resolved_entrypoint;
  ComponentTrust trust{};
  InstallationStatus installation_status{};
  std::optional<ProcessLaunchSpec> launch;  // written as null when none

  friend bool operator==(const InstalledComponent&, const InstalledComponent&) = default;
  static constexpr auto json_fields() {
    using I = InstalledComponent;
    return codec::record<I>(
        "InstalledComponent", codec::field("component_type", &I::component_type),
        codec::field("component_id", &I::component_id), codec::field("component_version", &I::component_version),
        codec::field("resolved_location", &I::resolved_location),
        codec::field("resolved_entrypoint", &I::resolved_entrypoint), codec::field("trust", &I::trust),
        codec::field("installation_status", &I::installation_status), codec::defaulted("launch", &I::launch));
  }
};

struct MachineLocalComponentStore {
  std::vector<InstalledComponent> installations;

  static constexpr auto json_fields() {
    return codec::record<MachineLocalComponentStore>(
        "MachineLocalComponentStore", codec::field("installations", &MachineLocalComponentStore::installations));
  }
};

struct RegistryError {
  enum class Kind {
    AllowedRootRequired,
    AllowedRootNotAbsolute,
    RegistryPathRequired,
    RegistryPathNotAbsolute,
    OutsideAllowedRoot,
    ParentEscape,
    ParentMissing,
    InvalidStore,
    WriteFailed,
    ReadFailed,
  };
  Kind kind;
  std::string text;  // InvalidStore, WriteFailed and ReadFailed only

  // The kind's name, then for the last three ("…") with the text escaped.
  std::string display() const;
  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

template <class T>
struct RegistryResult {
  std::optional<T> value;
  std::optional<RegistryError> error;
  explicit operator bool() const { return value.has_value(); }
};

enum class PathRole { Root, RegistryPath };

bool is_absolute_path(std::string_view text);
// Trimmed, "." and empty segments dropped, ".." applied; ".." above "/" is ParentEscape.
RegistryResult<std::string> normalize_absolute_path(std::string_view text, PathRole role);
std::string path_comparison_key(std::string_view text);
bool is_strictly_inside(std::string_view path, std::string_view root);
// The normalised registry path when it lies strictly inside the root, also
// once links are resolved.
RegistryResult<std::string> resolve_registry_path(std::string_view allowed_root, std::string_view registry_path);

RegistryResult<MachineLocalComponentStore> load_registry_store(std::string_view allowed_root,
                                                               std::string_view registry_path);
// Replaces the file with exactly the given list, indented, without a final
// line break; a failed save leaves the old file as it was.
std::optional<RegistryError> save_registry_store(const std::vector<InstalledComponent>& installations,
                                                 std::string_view allowed_root, std::string_view registry_path);

// The components folder (made with its parents) and its registry.json.
struct RegistryLocation {
  std::string folder;
  std::string registry_path;
};
Result<RegistryLocation> component_registry_location();
// No regular file at the path is an empty list.
Result<std::vector<InstalledComponent>> load_machine_local_registry();
Result<void> save_machine_local_registry(const std::vector<InstalledComponent>& installations);

const InstalledComponent* find_installed_component(const std::vector<InstalledComponent>& installations,
                                                   ComponentType type, std::string_view id);

}  // namespace mvd::components
