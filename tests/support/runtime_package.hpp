// A managed runtime package for tests: files laid out in a folder, each
// listed in runtime-manifest.json with its SHA-256 (computed here, not by the
// product), so that the package checks as valid until a test breaks it.
// `manifest` may be edited before write_manifest(); raw manifest texts go
// through write_manifest_text().
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/managed_runtime.hpp"

namespace mvd::test {

class RuntimePackage {
 public:
  // Creates `dir`; the manifest starts valid except for its files: runtime
  // "mvd-local-gguf", a version, "linux", "x86_64", backend "cpu",
  // variants ["cpu"], no executable yet.
  explicit RuntimePackage(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& rel) const { return dir_ / rel; }

  // Writes `content` at `rel` (executable when `exec`) and lists it with
  // its digest. A path already listed keeps its entry, with the new digest.
  RuntimePackage& add_file(const std::string& rel, std::string_view content, bool exec = false);
  // A copy of `source` at `rel` as a regular file, listed with its digest.
  RuntimePackage& add_copy(const std::string& rel, const std::filesystem::path& source);
  // The main executable: written, listed and named in `executable`.
  RuntimePackage& main_executable(const std::string& rel, std::string_view content);
  // A backend's variant: written, listed, named in `variant_executables`
  // and added to `variants`.
  RuntimePackage& variant(const std::string& key, const std::string& rel, std::string_view content);
  RuntimePackage& companion(const std::string& rel, std::string_view content);

  void write_manifest() const;
  void write_manifest_text(std::string_view text) const;

  managed_runtime::RuntimeManifest manifest;

 private:
  void list(const std::string& rel, const std::filesystem::path& file);
  std::filesystem::path dir_;
};

// A package with the processor build and, as asked, the "nvidia" (CUDA) and
// "amd" (Vulkan) builds; the amd build's executable is `amd_script`.
RuntimePackage gpu_runtime_package(const std::filesystem::path& dir, bool nvidia, bool amd,
                                   std::string_view amd_script = "#!/bin/sh\nexit 0\n");
// A runtime executable that appends one line to `count_file` on each run,
// then prints `listing` (or, with `hang`, sleeps far past any bound).
std::string device_listing_script(std::string_view listing, const std::filesystem::path& count_file,
                                  bool hang = false);
// A package whose llama-server answers the start's questions (--help,
// --list-devices, --version) and then never reports ready: it writes its
// pid into `pid_file` and sleeps, so that a test can hold a start waiting
// and end it.
RuntimePackage never_ready_llama_package(const std::filesystem::path& dir, const std::filesystem::path& pid_file);

// SHA-256 as 64 lower-case hexadecimal digits (libsodium, one shot).
std::string sha256_hex(std::string_view bytes);

// The real llama-server as a package in `dir`: bin/llama-server and, as
// companions, the shared libraries of the folder "lib" beside its "bin",
// each copied as a regular file under its SONAME. The CPU back end's levels
// (libggml-cpu-<level>.so beside the server, in builds that have them) go
// beside the package's server too, or, without `levels_beside`, into its
// lib/ where the server does not look until one is chosen.
RuntimePackage real_llama_package(const std::filesystem::path& dir, const std::filesystem::path& server,
                                  bool levels_beside = true);
// The CPU back end's level libraries beside `server`, sorted by name.
std::vector<std::filesystem::path> cpu_level_libraries(const std::filesystem::path& server);

}  // namespace mvd::test
