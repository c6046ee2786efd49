// Instance records: both JSON forms, the strict reading rules, and the
// placement file that keeps its saved placements when the list is replaced.
#include <gtest/gtest.h>

#include "app/json_store.hpp"
#include "runtime/instance_record.hpp"
#include "runtime_fixture.hpp"

namespace mvd {
namespace {

// The thirteen keys a record must have, without the braces, in the order the writer uses. The
// compact output is compared with this text, so changing the order here breaks that check.
constexpr const char* kRequired =
    R"("id":"inst-1","model_file":"/m/a.gguf","runtime_id":"mvd-local-gguf","roles":["agent"],"gpu_mode":"auto",)"
    R"("gpu_ids":[],"cpu_weights":"auto","context_tokens":4096,"backend":"","split_mode":"","tensor_split":[],)"
    R"("gpu_layers":0,"manual":false)";

// Anything passed as extra has to begin with its own comma.
std::string object(const std::string& extra = "") { return std::string("{") + kRequired + extra + "}"; }

// An unknown key is ignored and the four optional keys get defaults. Writing then emits those four
// as well, after the required ones.
TEST(LaunchInstanceRecord, ReadsWithDefaultsAndWritesEveryKey) {
  auto r = codec::from_text<InstanceRecord>(object(R"(,"name":"ignored")"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->roles, std::vector<std::string>{"agent"});
  EXPECT_EQ(r->context_tokens, 4096u);
  EXPECT_TRUE(r->excluded_roles.empty());
  EXPECT_EQ(r->offload_profile, "");
  EXPECT_EQ(r->cpu_moe_layers, 0u);
  EXPECT_FALSE(r->cpu_moe_all);
  EXPECT_EQ(codec::to_compact(*r), object(R"(,"excluded_roles":[],"offload_profile":"","cpu_moe_layers":0,"cpu_moe_all":false)"));

  InstanceRecord full;
  full.id = "x";
  full.tensor_split = {3, 1};
  full.excluded_roles = {"front"};
  full.cpu_moe_all = true;
  // The pretty form is read back and compared as a whole, so a field that the writer or the reader
  // forgets shows up for the values set above.
  auto back = codec::from_text<InstanceRecord>(codec::to_pretty(full));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(*codec::from_text<InstanceRecord>(codec::to_pretty(InstanceRecord{})), InstanceRecord{});
}

TEST(LaunchInstanceRecord, RefusesWhatIsNotExactlyARecord) {
  const std::string missing_split = std::string("{") + R"("id":"i","model_file":"m","runtime_id":"r","roles":[],)" +
                                    R"("gpu_mode":"auto","gpu_ids":[],"cpu_weights":"auto","context_tokens":0,)" +
                                    R"("backend":"","split_mode":"","gpu_layers":0,"manual":false})";
  // Each row breaks one rule: a missing key, a repeated key, null for an optional number, null for
  // a list, 4294967296 (one more than 32 bits hold), a negative count, a fraction in the split,
  // and text after the object. The lengths given to replace must equal those of the searched
  // texts, and those texts must occur in kRequired, or find returns npos and replace throws.
  const std::string bad[] = {
      missing_split,
      object(R"(,"id":"again")"),
      object(R"(,"cpu_moe_layers":null)"),
      std::string("{") + std::string(kRequired).replace(std::string(kRequired).find("[\"agent\"]"), 9, "null") + "}",
      std::string("{") + std::string(kRequired).replace(std::string(kRequired).find("4096"), 4, "4294967296") + "}",
      std::string("{") + std::string(kRequired).replace(std::string(kRequired).find("\"gpu_layers\":0"), 14, "\"gpu_layers\":-1") + "}",
      std::string("{") + std::string(kRequired).replace(std::string(kRequired).find("\"tensor_split\":[]"), 17, "\"tensor_split\":[1.5]") + "}",
      object() + " x",
  };
  for (const auto& text : bad) EXPECT_FALSE(codec::from_text<InstanceRecord>(text).ok()) << text;
  // Repeating a key is refused even when both values are the same.
  EXPECT_FALSE(codec::from_text<InstanceRecord>(object(R"(,"tensor_split":[])")).ok()) << "a repeated key";
}

// In the array form position replaces the key. Thirteen values are enough, seventeen fill the
// optional fields too, and two or eighteen are refused.
TEST(LaunchInstanceRecord, ArrayForm) {
  // Left without its closing bracket so that each use can append more values first.
  const std::string thirteen = R"(["i","/m/a.gguf","mvd-local-gguf",[],"auto",[],"auto",0,"","",[],0,false)";
  auto short_form = codec::from_text<InstanceRecord>(thirteen + "]");
  ASSERT_TRUE(short_form.ok()) << short_form.message();
  EXPECT_EQ(short_form->model_file, "/m/a.gguf");
  auto full = codec::from_text<InstanceRecord>(thirteen + R"(,["front"],"p",2,true])");
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->excluded_roles, std::vector<std::string>{"front"});
  EXPECT_EQ(full->cpu_moe_layers, 2u);
  EXPECT_TRUE(full->cpu_moe_all);
  EXPECT_FALSE(codec::from_text<InstanceRecord>(thirteen + R"(,["front"],"p",2,true,1])").ok());
  EXPECT_FALSE(codec::from_text<InstanceRecord>(R"(["i","/m/a.gguf"])").ok());
}

class LaunchPlacementFile : public test::RuntimeTest {};

// Saving replaces the instances but must carry over the placements, which the caller never sees or
// passes in.
TEST_F(LaunchPlacementFile, ReplacesInstancesAndKeepsPlacements) {
  const auto path = data / "model-placement.json";
  test::write_file(path, std::string(R"({"placements":[{"model_file":"/m/a.gguf","manual":true}],"instances":[)") +
                             object() + "]}");
  auto records = load_instance_records();
  ASSERT_EQ(records.size(), 1u);
  records.push_back(records.front());
  records.back().id = "inst-2";
  ASSERT_TRUE(save_instance_records(records).ok());
  const auto text = test::read_file(path);
  // The input had model_file before manual. The saved text has the keys sorted, and this search
  // depends on that order and on the indentation.
  EXPECT_NE(text.find("\"placements\": [\n    {\n      \"manual\": true,\n      \"model_file\": \"/m/a.gguf\""),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("\"placements\""), text.find("\"instances\""));
  const auto again = load_instance_records();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].id, "inst-2");
}

// The third record has a number as its id. Loading then gives an empty list, though the two before
// it are valid. Saving must fail in that state, since a caller working from the empty list would
// otherwise erase them.
TEST_F(LaunchPlacementFile, OneBadRecordHidesTheWholeListAndIsNeverOverwritten) {
  const auto path = data / "model-placement.json";
  const std::string text = std::string(R"({"instances":[)") + object() + "," + object() + R"(,{"id":3}]})";
  test::write_file(path, text);
  EXPECT_TRUE(load_instance_records().empty());
  EXPECT_FALSE(save_instance_records({}).ok());
  EXPECT_EQ(test::read_file(path), text);
}

TEST(LaunchInstanceRecord, RoleInstancesAndModelMatching) {
  test::TempDir dir;
  // The file really exists, so that its two spellings, with and without the "." step, can be
  // compared as the same file.
  test::write_file(dir / "a.gguf", "x");
  InstanceRecord old;
  old.id = "inst-auto-2";
  old.model_file = (dir / "a.gguf").string();
  old.runtime_id = "mvd-local-gguf";
  old.roles = {"front", "vision"};
  // The first binding matches the old record, which keeps front and loses vision because no
  // binding asks for it. The second creates a record, and the ollama one creates none.
  const auto out = ensure_role_instances(
      {old}, {{"front", "mvd-local-gguf", (dir / "." / "a.gguf").string()}, {"agent", "mvd-local-gguf", "/m/b.gguf"},
              {"agent", "ollama", "llama3"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].roles, std::vector<std::string>{"front"});
  EXPECT_EQ(out[1].id, "inst-auto-3") << "raised past the identifier already taken";
  EXPECT_EQ(out[1].roles, std::vector<std::string>{"agent"});
  EXPECT_EQ(out[1].gpu_mode, "auto");
  EXPECT_EQ(out[1].cpu_weights, "auto");
  EXPECT_TRUE(model_paths_equal((dir / "a.gguf").string(), (dir / "." / "a.gguf").string()));
  // Paths that differ in case stay different when neither file exists.
  EXPECT_FALSE(model_paths_equal("/none/A.gguf", "/none/a.gguf"));
  EXPECT_EQ(instances_for_model(out, (dir / "a.gguf").string()).size(), 1u);
  // The counter is shared, so the exact step of one holds because nothing else takes an identifier
  // between the two calls.
  const auto first = next_shared_id();
  EXPECT_EQ(next_shared_id(), first + 1);
}

}  // namespace
}  // namespace mvd
