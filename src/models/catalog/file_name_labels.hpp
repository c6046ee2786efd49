// Labels read off model file names and sizes for the catalog view: the
// quantisation of a GGUF file, the base name shared by the quantisations of
// one model, the parameter size a name states and a short size label.
// Letter case changes touch ASCII letters only.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace mvd {

// Tried in this order; the first found anywhere in the upper-cased name wins.
inline constexpr std::array<std::string_view, 12> kQuantLabels = {
    "Q8_0", "Q6_K", "Q5_K_M", "Q5_K_S", "Q5_0", "UD-Q4_K_M", "Q4_K_M", "Q4_K_S", "Q4_0", "Q3_K_M", "Q3_K_S", "Q2_K"};
inline constexpr std::string_view kQuantFallbackLabel = "GGUF";
// Stripped from base names after "-" or "_", tried in this order.
inline constexpr std::array<std::string_view, 12> kQuantSuffixes = {
    "q8_0", "q6_k", "q5_k_m", "q5_k_s", "q5_0", "q4_k_m", "q4_k_s", "q4_0", "q3_k_m", "q3_k_s", "q2_k_l", "q2_k"};

// The text after the last "\" or "/", the whole text when there is none.
std::string_view last_path_component(std::string_view path);

std::string quant_label_from_file_name(std::string_view name);
// Lower case, without ".gguf" and one quantisation suffix.
std::string model_base_name(std::string_view name);
// The largest "<digits and dots>b" figure of the name; 0 when there is none.
float parameter_billion_from_file_name(std::string_view name);
// "0.5B", "7B", "1.5B", ...
std::string size_label(float billions);

}  // namespace mvd
