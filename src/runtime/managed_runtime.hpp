// The managed runtime package `mvd-local-gguf`: a folder with llama-server
// builds, the libraries they load and "runtime-manifest.json", which lists
// every file with its SHA-256. This module reads the manifest, checks one
// folder against it, finds the folder among the candidates and keeps each
// folder's verdict for as long as the files it looked at stay unchanged.
//
// Launchable executables (the main one and each variant) must be listed in
// `files` with a digest: an undigested main executable makes the folder
// invalid, an undigested variant is simply not offered. Executables are only
// ever taken from the folder whose verdict is `Available`.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::managed_runtime {

inline constexpr std::string_view kManifestName = "runtime-manifest.json";
inline constexpr std::string_view kRuntimeId = "mvd-local-gguf";

struct RuntimeFileEntry {
  std::string path;
  std::optional<std::string> sha256;  // none, null or blank: not digested
  friend bool operator==(const RuntimeFileEntry&, const RuntimeFileEntry&) = default;
  static constexpr auto json_fields() {
    using E = RuntimeFileEntry;
    return codec::record<E>("RuntimeFileEntry", codec::field("path", &E::path), codec::field("sha256", &E::sha256));
  }
};

struct RuntimeManifest {
  std::string runtime_id;
  std::string version;
  std::string platform;
  std::string architecture;
  std::string backend;
  std::vector<std::string> variants;
  std::string executable;
  std::vector<std::string> companions;
  std::vector<RuntimeFileEntry> files;
  std::map<std::string, std::string> variant_executables;
  std::map<std::string, std::string> variant_kinds;
  // The CPU back end's level beside the server (bin/libggml-cpu-<level>.so),
  // and each level's test load on this machine: "served" or "failed".
  std::string cpu_variant;
  std::map<std::string, std::string> cpu_variant_checks;
  friend bool operator==(const RuntimeManifest&, const RuntimeManifest&) = default;
  static constexpr auto json_fields() {
    using M = RuntimeManifest;
    return codec::record<M>(
        "RuntimeManifest", codec::field("runtime_id", &M::runtime_id), codec::field("version", &M::version),
        codec::field("platform", &M::platform), codec::field("architecture", &M::architecture),
        codec::field("backend", &M::backend), codec::defaulted("variants", &M::variants),
        codec::field("executable", &M::executable), codec::defaulted("companions", &M::companions),
        codec::defaulted("files", &M::files), codec::defaulted("variant_executables", &M::variant_executables),
        codec::defaulted("variant_kinds", &M::variant_kinds), codec::defaulted("cpu_variant", &M::cpu_variant),
        codec::defaulted("cpu_variant_checks", &M::cpu_variant_checks));
  }
};

// The outcome of validating the managed runtime; `executable` is the
// canonical path of the main executable when `Available`.
struct ManagedRuntimeVerdict {
  enum class Kind { Available, Missing, Invalid };
  Kind kind = Kind::Missing;
  std::filesystem::path executable;

  static ManagedRuntimeVerdict available(std::filesystem::path exe) { return {Kind::Available, std::move(exe)}; }
  static ManagedRuntimeVerdict missing() { return {Kind::Missing, {}}; }
  static ManagedRuntimeVerdict invalid() { return {Kind::Invalid, {}}; }
  bool is_available() const { return kind == Kind::Available; }
  friend bool operator==(const ManagedRuntimeVerdict&, const ManagedRuntimeVerdict&) = default;
};

// The manifest of `folder`, read strictly: valid UTF-8 without a byte-order
// mark, one JSON object and nothing after it, no key twice, null only for
// `sha256`. Nothing when the file is missing or breaks any of these rules.
std::optional<RuntimeManifest> read_runtime_manifest(const std::filesystem::path& folder);
// The same rules over bytes already read.
std::optional<RuntimeManifest> parse_runtime_manifest(std::string_view bytes);

// 1 to 32 bytes: a lower-case ASCII letter, then lower-case letters, digits,
// "_" or "-". Never trimmed.
bool valid_runtime_key(std::string_view key);

// The trimmed text's components (split at "\" and "/", empty and inner "."
// components dropped) joined with "/", when it is a safe relative path:
// no NUL, line break, space or any of `"*:<>?|`; not starting with "\", "/"
// or "-"; no leading ".", no "..", no component starting with "-".
std::optional<std::string> safe_relative_path(std::string_view text);

// Whether some entry's path is exactly `path`, and whether such an entry
// carries a digest.
bool files_contain_path(const std::vector<RuntimeFileEntry>& files, std::string_view path);
bool files_digest_path(const std::vector<RuntimeFileEntry>& files, std::string_view path);

// The canonical path of the regular file that `relative` names inside
// `folder`, when the path is safe and its canonical form stays inside the
// folder's (component by component).
std::optional<std::filesystem::path> resolve_runtime_file(const std::filesystem::path& folder,
                                                          std::string_view relative);

// Checks one folder against its manifest, every digested file read whole.
// `Available` with the main executable, or `Invalid`; keeps nothing.
ManagedRuntimeVerdict check_runtime_folder(const std::filesystem::path& folder);
// The same check against a manifest already read from the folder.
ManagedRuntimeVerdict check_runtime_manifest(const std::filesystem::path& folder, const RuntimeManifest& manifest);
}  // namespace mvd::managed_runtime

namespace mvd {

using managed_runtime::ManagedRuntimeVerdict;

// The candidate folders, in order: the storage configuration's runtime root
// when set; then MVD_MANAGED_RUNTIME_DIR alone, when set and not blank, in
// place of every other; else "Runtime Local MVD", "resources/mvd-local-gguf"
// and "mvd-local-gguf" beside the running executable.
std::vector<std::filesystem::path> managed_runtime_search_dirs();

// The verdict of the first candidate holding a manifest (`Missing` when none
// does). Verdicts are cached per folder with the stamps (size, times, inode)
// of the manifest and of every listed file; a changed stamp checks the
// folder again.
ManagedRuntimeVerdict validate_managed_runtime(const std::vector<std::filesystem::path>& dirs);

// "available", "invalid" or "missing" from the cached verdicts; before any
// validation, "available" when some candidate holds a manifest.
std::string managed_runtime_status(const std::vector<std::filesystem::path>& dirs);

// The backends among "cpu", "nvidia", "amd" (in that order) whose executable
// the validated folder lists with a digest and holds.
std::vector<std::string> managed_runtime_available_backends(const std::vector<std::filesystem::path>& dirs);

// The canonical executable of `backend` in the validated folder, or the text
// of "fit.backend_missing" (also, without reading anything, for a key that
// is not valid).
Result<std::filesystem::path> managed_runtime_executable_for_backend(const std::vector<std::filesystem::path>& dirs,
                                                                     std::string_view backend);

// What managed_runtime_executable_for_backend answers for each of
// `backends`, from one validation of the folder: the backends it gives an
// executable for, with that executable.
std::map<std::string, std::filesystem::path> managed_runtime_executables(
    const std::vector<std::filesystem::path>& dirs, const std::vector<std::string>& backends);

// The `variant_kinds` value of `backend` from the first readable manifest
// that has one; empty otherwise.
std::string managed_runtime_variant_for_backend(const std::vector<std::filesystem::path>& dirs,
                                                std::string_view backend);

}  // namespace mvd
