// The reader over every prefix of the generated model's metadata: each cut
// must give a clean answer, the value once its pair is whole and "not found"
// before, and never a crash or a hang.
#include <gtest/gtest.h>

#include "models/gguf/gguf_metadata.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_dir.hpp"

namespace mvd::models {
namespace {

// Offset just past the u32 value of the pair whose key is `key`.
std::size_t end_of_u32_pair(const std::string& file, const std::string& key) {
  const std::string encoded = test::gguf_str(key);
  const auto at = file.find(encoded);
  if (at == std::string::npos) return std::string::npos;
  return at + encoded.size() + 4 + 4;
}

TEST(GgufTruncation, EveryPrefixOfTheMetadataAnswersCleanly) {
  const std::string whole = test::tiny_llama_gguf();
  const std::size_t context_end = end_of_u32_pair(whole, "llama.context_length");
  const std::size_t blocks_end = end_of_u32_pair(whole, "llama.block_count");
  ASSERT_NE(context_end, std::string::npos);
  ASSERT_NE(blocks_end, std::string::npos);
  // The metadata, tokenizer arrays and chat template included, lies within
  // the first 8 KiB.
  const std::size_t limit = std::min<std::size_t>(whole.size(), 8192);
  ASSERT_GT(limit, blocks_end);

  test::TempDir dir;
  const auto path = dir / "cut.gguf";
  for (std::size_t n = 0; n <= limit; ++n) {
    test::write_file(path, test::gguf_truncated(whole, n));
    const auto context = gguf_metadata_u32(path, "context_length");
    const auto blocks = gguf_metadata_u32(path, "block_count");
    const auto experts = gguf_metadata_u32(path, "expert_count");
    if (n >= context_end) {
      ASSERT_EQ(context, 2048u) << "cut at " << n;
    } else {
      ASSERT_EQ(context, std::nullopt) << "cut at " << n;
    }
    if (n >= blocks_end) {
      ASSERT_EQ(blocks, 2u) << "cut at " << n;
    } else {
      ASSERT_EQ(blocks, std::nullopt) << "cut at " << n;
    }
    ASSERT_EQ(experts, std::nullopt) << "cut at " << n;
  }
}

}  // namespace
}  // namespace mvd::models
