// A hardware choice read from the page's JSON and applied to an instance
// record in its three steps.
#include <gtest/gtest.h>

#include "planning/launch_arguments.hpp"
#include "records/codec/codec.hpp"

namespace mvd::planning {
namespace {

// Gives each field that the three steps can change a set, non-default value, so a row shows both a
// change and the lack of one. The 3:1 split belongs to the two pinned cards and loses its meaning
// once the GPU choice changes.
InstanceRecord pinned() {
  InstanceRecord r;
  r.id = "inst-1";
  r.gpu_mode = "selected";
  r.gpu_ids = {"nvidia-0", "nvidia-1"};
  r.split_mode = "layer";
  r.tensor_split = {3, 1};
  r.cpu_weights = "allowed";
  r.context_tokens = 4096;
  r.manual = true;
  return r;
}

// The array form has no keys, so position decides: instance id, role, model file, GPU id, CPU
// policy, context, action, offload profile. The object lists the same values in another order and
// adds the unknown key "extra", which the reader must skip and not refuse.
TEST(HardwareChoice, ObjectAndArrayFormsReadTheSameChoice) {
  const auto object = codec::from_text<HardwareChoice>(
      R"({"role":"front","model_file":"/m/a.gguf","gpu_id":"nvidia-1","cpu_weights":"forbidden",)"
      R"("context_tokens":8192,"action":"apply","offload_profile":"speed","instance_id":"inst-1","extra":[1]})");
  ASSERT_TRUE(object) << object.message();
  const auto array = codec::from_text<HardwareChoice>(
      R"(["inst-1","front","/m/a.gguf","nvidia-1","forbidden",8192,"apply","speed"])");
  ASSERT_TRUE(array) << array.message();
  EXPECT_EQ(*object, *array);
  // Equality alone would also hold if both forms lost the same field, so two values are checked
  // against literals.
  EXPECT_EQ(object->gpu_id, std::optional<std::string>("nvidia-1"));
  EXPECT_EQ(object->context_tokens, 8192u);

  // The defaults, and null kept apart from the empty text.
  const auto bare = codec::from_text<HardwareChoice>(R"({"role":"front","model_file":"/m/a.gguf"})");
  ASSERT_TRUE(bare) << bare.message();
  EXPECT_EQ(bare->gpu_id, std::nullopt);
  EXPECT_EQ(bare->instance_id, "");
  EXPECT_EQ(bare->context_tokens, 0u);
  const auto null_id = codec::from_text<HardwareChoice>(R"({"role":"r","model_file":"m","gpu_id":null})");
  ASSERT_TRUE(null_id) << null_id.message();
  EXPECT_EQ(null_id->gpu_id, std::nullopt);
  const auto empty_id = codec::from_text<HardwareChoice>(R"({"role":"r","model_file":"m","gpu_id":""})");
  ASSERT_TRUE(empty_id) << empty_id.message();
  // The difference matters to the GPU step: an absent or null id leaves the record's GPU fields
  // alone, while the empty text sends them back to auto.
  EXPECT_EQ(empty_id->gpu_id, std::optional<std::string>(""));
  // Trailing elements may be left out and keep their defaults. Three are the minimum, because the
  // model file is the third; the two-element array is refused in the next test.
  const auto short_array = codec::from_text<HardwareChoice>(R"(["", "front", "/m/a.gguf"])");
  ASSERT_TRUE(short_array) << short_array.message();
  EXPECT_EQ(short_array->model_file, "/m/a.gguf");
}

TEST(HardwareChoice, MalformedChoicesAreRefused) {
  for (const char* text : {
           R"({"role":"front","role":"agent","model_file":"m"})",          // a key twice
           R"({"role":"front","model_file":"m","context_tokens":"512"})",  // a wrong type
           R"({"role":"front","model_file":"m","context_tokens":-1})",     // not unsigned
           R"({"role":"front","model_file":"m","gpu_id":3})",
           R"({"model_file":"m"})",                                        // role missing
           R"(["", "front"])",                                             // model file missing
           R"(["", "front", "m", null, "", 0, "", "", "ninth"])",          // more than eight
       }) {
    EXPECT_FALSE(codec::from_text<HardwareChoice>(text).ok()) << text;
  }
}

// The order is GPU, CPU policy, context, with no rollback. With "nvidia-1" and context 300 the
// record ends on the new card with its split cleared, yet still holds 4096 tokens. An unknown
// policy stops the run before the context step, so 8192 is not stored.
TEST(ApplyHardwareChoice, StepsRunInOrderAndARefusalLeavesEarlierChanges) {
  const struct {
    const char* what;
    std::optional<std::string> gpu_id;
    // The empty text keeps the stored policy, and the match is case-sensitive: "Forbidden" is
    // refused where "forbidden" is accepted.
    std::string cpu_weights;
    // 0 is accepted as the automatic size and 512 passes, while 300 and 511 are refused.
    std::uint32_t context;
    std::string refusal;
    std::string gpu_mode;
    std::vector<std::string> gpu_ids;
    bool split_cleared;
    std::string policy;
    std::uint32_t stored_context;
    // Falls to false in the row that returns GPU, policy and context to automatic together.
    bool manual;
  } cases[] = {
      {"pin one card", "nvidia-1", "", 8192, "", "selected", {"nvidia-1"}, true, "allowed", 8192, true},
      {"back to auto", "", "auto", 0, "", "auto", {}, true, "auto", 0, false},
      {"gpu untouched", std::nullopt, "forbidden", 512, "", "selected", {"nvidia-0", "nvidia-1"}, false, "forbidden",
       512, true},
      {"context 300", "nvidia-1", "", 300, "Contexte invalide", "selected", {"nvidia-1"}, true, "allowed", 4096, true},
      {"context 511", std::nullopt, "", 511, "Contexte invalide", "selected", {"nvidia-0", "nvidia-1"}, false,
       "allowed", 4096, true},
      {"unknown policy after the GPU fields", "", "Forbidden", 8192, "Politique CPU inconnue", "auto", {}, true,
       "allowed", 4096, true},
  };
  for (const auto& c : cases) {
    // The steps change the record in place, so each row needs a fresh one.
    auto r = pinned();
    HardwareChoice choice;
    choice.gpu_id = c.gpu_id;
    choice.cpu_weights = c.cpu_weights;
    choice.context_tokens = c.context;
    const auto result = apply_hardware_choice(r, choice);
    EXPECT_EQ(result.ok() ? std::string() : result.message(), c.refusal) << c.what;
    EXPECT_EQ(r.gpu_mode, c.gpu_mode) << c.what;
    EXPECT_EQ(r.gpu_ids, c.gpu_ids) << c.what;
    EXPECT_EQ(r.split_mode.empty() && r.tensor_split.empty(), c.split_cleared) << c.what;
    EXPECT_EQ(r.cpu_weights, c.policy) << c.what;
    EXPECT_EQ(r.context_tokens, c.stored_context) << c.what;
    EXPECT_EQ(r.manual, c.manual) << c.what;
  }
}

}  // namespace
}  // namespace mvd::planning
