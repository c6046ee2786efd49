// offload-measurements.json read by the full reader: defaults and absents,
// the value rules, repeated keys and trailing values; and the presets'
// reduced reader still reading a file whose extra fields are malformed.
#include <gtest/gtest.h>

#include "planning/offload_measurements.hpp"
#include "profiles/preset_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::planning {
namespace {

// Each case gives a text and the number of rows read from it. One bad value empties the whole
// result, not just its row. Unknown keys pass, and null passes for tok_s and process_ram but not
// for fill_ratio or note. 4294967296 is 2^32, one more than a 32-bit layer count can hold. A
// repeated key is refused both in a row and at the top level, and only blanks may follow the
// document.
TEST(OffloadMeasurements, ReaderTable) {
  const struct {
    const char* text;
    std::size_t count;
  } cases[] = {
      {"{}", 0},
      {"{\"results\":[]}", 0},
      {"{\"results\":[{\"model_path\":\"/m.gguf\"}]}  \n", 1},
      {"{\"results\":[{\"tok_s\":null,\"prompt_s\":2,\"process_ram\":null}]}", 1},
      {"{\"results\":[{\"gpu_layers\":99,\"backend\":\"cuda\",\"other\":{\"x\":[1]}}],\"version\":3}", 1},
      {"{\"results\":[{\"fill_ratio\":null}]}", 0},
      {"{\"results\":[{\"gpu_layers\":-1}]}", 0},
      {"{\"results\":[{\"gpu_layers\":4294967296}]}", 0},
      {"{\"results\":[{\"context\":8192.5}]}", 0},
      {"{\"results\":[{\"note\":null}]}", 0},
      {"{\"results\":[{\"gpus\":[\"a\",1]}]}", 0},
      {"{\"results\":[{\"certified\":1}]}", 0},
      {"{\"results\":[{\"prompt_tokens\":-3}]}", 0},
      {"{\"results\":[{\"model_path\":\"/a\",\"model_path\":\"/b\"}]}", 0},
      {"{\"results\":[{}],\"results\":[{}]}", 0},
      {"{\"results\":[{}]} {\"results\":[{}]}", 0},
      {"[]", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_offload_measurements(c.text).size(), c.count) << c.text;

  const auto only_path = parse_offload_measurements("{\"results\":[{\"model_path\":\"/m.gguf\"}]}");
  // Comparing with a default-built measurement checks all the absent keys at once: whatever the
  // text does not name must keep its default.
  OffloadMeasurement want;
  want.model_path = "/m.gguf";
  EXPECT_EQ(only_path.front(), want);
  // An absent speed stays distinct from a speed of 0, which the option texts rely on to say that
  // nothing was measured.
  EXPECT_EQ(only_path.front().tok_s, std::nullopt);
  EXPECT_EQ(only_path.front().process_ram, std::nullopt);
  EXPECT_TRUE(only_path.front().gpus.empty());

  // 18446744073709551615 is 2^64 - 1, the largest 64-bit count. A reader passing through double
  // would round it to 2^64, so integers have to be read as integers. The speed is written as 12 to
  // show that a whole number is accepted for a fractional field.
  const auto full = parse_offload_measurements(
      "{\"results\":[{\"model_path\":\"/m\",\"profile\":\"balanced\",\"gpu_layers\":48,\"cpu_moe_layers\":24,"
      "\"cpu_moe_all\":false,\"context\":32768,\"prompt_tokens\":18446744073709551615,\"tok_s\":12,\"prompt_s\":1.5,"
      "\"fill_ratio\":0.87,\"certified\":true,\"paging\":\"p\",\"short_answer\":\"s\",\"note\":\"n\",\"gpus\":[\"g\"],"
      "\"process_ram\":18446744073709551615,\"available_ram\":7}]}");
  // An assertion, not an expectation, because front() on an empty vector is undefined.
  ASSERT_EQ(full.size(), 1u);
  const auto& m = full.front();
  EXPECT_EQ(m.prompt_tokens, 18446744073709551615ull);
  EXPECT_EQ(m.tok_s, 12.0);
  EXPECT_EQ(m.prompt_s, 1.5);
  EXPECT_FLOAT_EQ(m.fill_ratio, 0.87f);
  EXPECT_EQ(m.process_ram, 18446744073709551615ull);
  EXPECT_EQ(m.available_ram, 7u);
  EXPECT_EQ(m.gpus, std::vector<std::string>{"g"});
  EXPECT_TRUE(m.certified);
}

TEST(OffloadMeasurements, TheDataFolderFileNeitherOverriddenNorRepaired) {
  test::TempDir data;
  test::ScopedEnv env;
  // Both readers below look in this folder, so they are given the very same file.
  env.set("MVD_DATA_DIR", data.path().string());
  EXPECT_TRUE(read_offload_measurements().empty()) << "no file";
  // gpus is a number where a list is wanted: the full reader refuses the file, while the path and
  // the context remain well formed.
  const std::string bad_gpus = "{\"results\":[{\"model_path\":\"/m.gguf\",\"context\":4096,\"gpus\":3}]}";
  data.write("offload-measurements.json", bad_gpus);
  EXPECT_TRUE(read_offload_measurements().empty());
  // The presets read eight fields only, so the same file still reads there.
  const auto rows = load_measure_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().context, 4096u);
  EXPECT_EQ(data.read("offload-measurements.json"), bad_gpus) << "never rewritten";

  // A valid file is picked up at the next call, so the earlier failure is not remembered.
  data.write("offload-measurements.json", "{\"results\":[{\"profile\":\"speed\"}]}");
  ASSERT_EQ(read_offload_measurements().size(), 1u);
  EXPECT_EQ(read_offload_measurements().front().profile, "speed");

  // The file has to go first, since a directory cannot be created under a name already taken by a
  // file.
  std::filesystem::remove(data / "offload-measurements.json");
  std::filesystem::create_directory(data / "offload-measurements.json");
  EXPECT_TRUE(read_offload_measurements().empty()) << "a folder is no file";
}

}  // namespace
}  // namespace mvd::planning
