// The model files on disk that the catalog does not describe. Each one is
// either already shown (skipped), another quantisation of a catalog model
// (attached to its entry as an installed variant) or a model of its own (a
// local entry, with a family guessed from its name). Never fails.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog/fit_verdicts.hpp"
#include "records/view_records.hpp"

namespace mvd {

struct FamilyHint {
  std::string_view needle;  // looked for in the ASCII-lower-cased file name
  std::string_view family;
};

// Tried in this order; the first needle found gives the label.
inline constexpr std::array<FamilyHint, 12> kLocalFamilyHints = {{
    {"deepseek", "DeepSeek"},
    {"qwen", "Qwen"},
    {"gemma", "Gemma"},
    {"llama", "Llama"},
    {"ministral", "Mistral"},
    {"devstral", "Mistral"},
    {"mistral", "Mistral"},
    {"phi", "Phi"},
    {"granite", "Granite"},
    {"glm", "GLM"},
    {"gpt", "GPT"},
    {"north", "North"},
}};
inline constexpr std::string_view kLocalFamilyFallback = "Local";
inline constexpr std::array<std::string_view, 3> kCodingWords = {"coder", "coding", "code"};
inline constexpr std::string_view kLocalIdPrefix = "local:";

std::string local_family_label(std::string_view file);
// The file's last path component without trailing ".gguf" then ".GGUF",
// with "_" and "-" read as spaces.
std::string local_display_name(std::string_view file);

void add_local_model_entries(const std::vector<LocalModelFile>& files, const std::vector<CapabilityHint>& hints,
                             const MachineFacts& machine, std::vector<CatalogViewModel>& entries,
                             std::vector<std::string>& families);

}  // namespace mvd
