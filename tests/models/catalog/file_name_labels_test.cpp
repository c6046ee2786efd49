/*
 * Checks the helpers that read a quant label, a base name and a parameter count out of a model's
 * file name, and the one that prints a count as a short label. Each test walks a table of inputs
 * and expected outputs and streams the input, so a failure names its row.
 */
#include "models/catalog/file_name_labels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mvd {
namespace {

struct TextCase {
  std::string in;
  std::string out;
};

TEST(FileNameLabels, QuantLabel) {
  const TextCase cases[] = {
      {"Qwen2.5-7B-Instruct-Q4_K_M.gguf", "Q4_K_M"},
      {"model-ud-q4_k_m.gguf", "UD-Q4_K_M"},
      {"model-Q2_K_L.gguf", "Q2_K"},
      {"x-Q4_K_M-Q8_0.gguf", "Q8_0"},  // the label order decides, not the position
      {"model.gguf", "GGUF"},
      {"C:\\m\\a-q5_k_s.gguf", "Q5_K_S"},
      {"", "GGUF"},
  };
  for (const auto& c : cases) EXPECT_EQ(quant_label_from_file_name(c.in), c.out) << c.in;
}

// UD stays in the base name, although the label test reads it as part of the label. A dot before
// the label does not separate it, so "model.Q4_K_M.gguf" keeps it.
TEST(FileNameLabels, BaseName) {
  const TextCase cases[] = {
      {"C:\\models\\Qwen2.5-7B-Instruct-Q4_K_M.gguf", "qwen2.5-7b-instruct"},
      {"Model_Q8_0.GGUF", "model"},
      {"model-UD-Q4_K_M.gguf", "model-ud"},
      {"model.Q4_K_M.gguf", "model.q4_k_m"},
      {"model-Q2_K_L.gguf", "model"},
      {"/srv/m/a/b-Q6_K.gguf", "b"},
      {".gguf", ""},
      {"-q4_0", ""},
      {"q4_0.gguf", "q4_0"},  // no separator before the suffix
      {"ÉTÉ-Q4_0.gguf", "ÉtÉ"},  // only ASCII letters change case
  };
  for (const auto& c : cases) EXPECT_EQ(model_base_name(c.in), c.out) << c.in;
}

// The last number directly followed by b in either case wins: in 8x7B the 8 is followed by x. A
// leading dot is left out, so ".5b" reads as 5.
TEST(FileNameLabels, ParameterBillion) {
  const struct {
    std::string in;
    float out;
  } cases[] = {
      {"qwen2.5-7b-instruct-q4_k_m.gguf", 7.0f},
      {"Mixtral-8x7B", 7.0f},
      {"llama-3.1-70b", 70.0f},
      {"gemma-2b-and-9b", 9.0f},
      {"model-1.5B.gguf", 1.5f},
      {"phi-3.5-mini", 0.0f},
      {"x-.5b", 5.0f},
      {"a-1.2.3b", 0.0f},  // not a number: ignored
      {"a-1.2.3b-2b", 2.0f},
      {"model-7", 0.0f},  // the run reaches the end
      {"", 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(parameter_billion_from_file_name(c.in), c.out) << c.in;
}

// Trailing zeros are dropped, negative counts print as zero, and huge ones stop at 4294967295, the
// largest unsigned 32-bit value.
TEST(FileNameLabels, SizeLabel) {
  const struct {
    float in;
    std::string out;
  } cases[] = {
      {0.5f, "0.5B"},   {0.495f, "0.5B"}, {7.0f, "7B"},     {7.005f, "7B"},     {1.5f, "1.5B"},
      {25.2f, "25.2B"}, {7.02f, "7.02B"}, {0.0f, "0B"},     {-3.0f, "0B"},      {6.99f, "6.99B"},
      {1e12f, "4294967295B"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_label(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mvd
