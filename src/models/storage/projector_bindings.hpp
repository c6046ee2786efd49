// Vision projector bindings ("model-companions.json"): which projector file
// the local runtime loads with which model file. Paths are kept as the
// caller gave them (trimmed), never made absolute or folded; at most one
// binding per model path text, several models may share a projector.
//
// The file is replaced atomically under one lock (companions_lock), which
// every read-change-write cycle of it takes, so that a failed write keeps
// every binding and two associations never lose each other's.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/save_failure.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::models {

struct ProjectorBinding {
  std::string model_path;
  std::string projector_path;
  friend bool operator==(const ProjectorBinding&, const ProjectorBinding&) = default;
  static constexpr auto json_fields() {
    using S = ProjectorBinding;
    return codec::record<S>("ProjectorBinding", codec::field("model_path", &S::model_path),
                            codec::field("projector_path", &S::projector_path));
  }
};

struct CompanionCatalog {
  std::vector<ProjectorBinding> projectors;
  friend bool operator==(const CompanionCatalog&, const CompanionCatalog&) = default;
  static constexpr auto json_fields() {
    return codec::record<CompanionCatalog>("CompanionCatalog",
                                           codec::defaulted("projectors", &CompanionCatalog::projectors));
  }
};

// How the user's texts name the file; a failed write says "Échec" first.
inline constexpr StateFileKind kCompanionsKind{"les projecteurs associés aux modèles",
                                               "Le fichier des projecteurs associés aux modèles", "Échec"};

// MVD_MODEL_COMPANIONS_FILE, trimmed, when set and not blank; else the data
// item "model-companions.json"; nothing without a data folder.
std::optional<std::filesystem::path> model_companions_file_path();

// The trimmed text as a path when it names a regular file (links followed)
// whose extension is "gguf" in any ASCII case and whose first four bytes
// are "GGUF"; else the text of hf.invalid. Opening never blocks (a FIFO of
// that name is refused, not waited on).
Result<std::filesystem::path> check_projector_file(std::string_view text);

// The command: both files checked, refused when they are the same path
// (repeated "/" and "." segments ignored, letter case counting); then, under
// companions_lock, the former binding of that model text replaced by the
// new one at the end. "Échec" when there is no file location or the file
// cannot be read, is invalid or cannot be written, followed by why in
// French (which file, its state or the write's cause); nothing is written
// then.
Result<void> model_projector_associate(std::string_view model_path, std::string_view projector_path);

// The projector of the first binding whose model text equals `model_file`
// byte for byte, when that projector still passes check_projector_file;
// nothing otherwise (no file, an unreadable or invalid one included).
std::optional<std::string> projector_for_model(std::string_view model_file);

std::mutex& companions_lock();

// True when the two texts name the same path segment by segment: repeated
// and trailing "/" and "." segments make no difference, letter case does.
bool same_path_lexically(std::string_view a, std::string_view b);

}  // namespace mvd::models
