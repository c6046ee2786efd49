// The levels of the CPU back end in the managed runtime package: llama.cpp's
// CPU code built once per instruction-set level ("x64", "haswell", ...),
// each a library lib/libggml-cpu-<level>.so that the server loads at start.
// A level is offered only after a test load: the server, given that library
// alone, loads a small model and answers a completion. A level that crashes
// at load (some fast paths do on some processors) is never chosen.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mvd::cpu_variants {

struct VariantCheck {
  std::string name;
  bool served = false;
  std::string detail;  // why it failed, or "" when it served
};

struct VariantChoice {
  std::optional<std::string> chosen;  // the last level, in the order given, that served
  std::vector<VariantCheck> checks;   // one per level, in that order
};

// The library file of `name` inside a package folder.
std::filesystem::path variant_library(const std::filesystem::path& folder, const std::string& name);

// Starts `server` on a free loopback port with `library` as its only CPU
// back end (GGML_BACKEND_PATH, from an empty working folder), loads `model`
// and asks for two tokens. Served when the server has that very library
// mapped and answered the completion within `bound`.
VariantCheck check_cpu_variant(const std::filesystem::path& server, const std::string& name,
                               const std::filesystem::path& library, const std::filesystem::path& model,
                               std::chrono::seconds bound = std::chrono::seconds(120));

// Checks every level `names` lists (least capable first) with the package's
// bin/llama-server. Nothing is chosen while a CPU library sits beside the
// server already (the server would load that one as well).
VariantChoice choose_cpu_variant(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                 const std::filesystem::path& model);

}  // namespace mvd::cpu_variants
