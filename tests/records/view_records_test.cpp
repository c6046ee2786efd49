// The written form of the view records: keys, order, value types and what
// stands in for a missing value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"
#include "records/view_records.hpp"

namespace mvd {
namespace {

// The values are given by position, so they must follow the declared member order. Only the
// parameter count varies between calls, which lets the tests below tell the roles apart by that
// one field.
CatalogViewRoleModel role_model(float billions) {
  return {"qwen-7b", "Qwen 7B", "org/qwen", "q.gguf", "Q4_K_M", 4000000000ull, billions, 32768,
          "mmproj.gguf", 600000000ull, true, "/m/q.gguf", "fits", 16384, {"front", "agent"}};
}

TEST(ViewRecords, CatalogModelAndVariant) {
  // Filled by position in the same order as the keys expected below, so reordering the members
  // means changing both lists. The sizes of 6000000000 and 8000000000 don't fit in 32 bits and
  // would be cut by a narrower field.
  CatalogViewModel m{"qwen-7b", "qwen", "Qwen 7B", "catalog.qwen7b", "org/qwen", "7B", 32768, {"front", "agent"}, {},
                     "q.gguf", "Q4_K_M", 4000000000ull, "", 0, false, "", 4000000000ull, "fits", 8192,
                     6000000000ull, 0, "apache-2.0", "qwen2", {"chat"}, true, false,
                     {{"q8.gguf", "Q8_0", 8000000000ull, "tight", 4096, true, "/m/q8.gguf"}}};
  // Nothing is left out of this record: an empty list is written as [], an empty string as "" and
  // a zero as 0.
  EXPECT_EQ(codec::to_compact(m),
            R"({"catalog_id":"qwen-7b","family":"qwen","display_name":"Qwen 7B","description_key":"catalog.qwen7b",)"
            R"("repository":"org/qwen","parameter_class":"7B","declared_context":32768,"candidate_roles":["front","agent"],)"
            R"("observed_roles":[],"selected_file":"q.gguf","selected_quant":"Q4_K_M","selected_bytes":4000000000,)"
            R"("companion_file":"","companion_bytes":0,"installed":false,"installed_path":"","missing_bytes":4000000000,)"
            R"("fit":"fits","context_auto":8192,"estimated_ram_bytes":6000000000,"estimated_vram_bytes":0,)"
            R"("license":"apache-2.0","architecture":"qwen2","usages":["chat"],"in_catalog":true,"tools_proven":false,)"
            R"("variants":[{"file":"q8.gguf","quant":"Q8_0","bytes":8000000000,"fit":"tight","context_auto":4096,)"
            R"("installed":true,"installed_path":"/m/q8.gguf"}]})");
}

TEST(ViewRecords, CatalogProfileWithAbsentRoles) {
  // Members not assigned below must show their defaults in the output, such as false for pagefile
  // and 0 for the estimates. The vision role is never set and must appear as null.
  CatalogViewProfile p;
  p.id = "duo";
  p.residency = "shared";
  // The largest unsigned 64-bit and 32-bit values must come out digit for digit; a double would
  // round the first to 18446744073709551616.
  p.missing_bytes = 18446744073709551615ull;
  p.context_auto = 4294967295u;
  p.fit = "fits";
  p.resident_models = {"qwen-7b"};
  p.front = role_model(7.0f);
  // A NaN count must turn into null for that one field only, while the rest of the role is written
  // as usual.
  p.agent = role_model(std::numeric_limits<float>::quiet_NaN());
  p.fast = role_model(0.5f);
  EXPECT_EQ(codec::to_compact(p),
            R"({"id":"duo","residency":"shared","missing_bytes":18446744073709551615,"context_auto":4294967295,)"
            R"("fit":"fits","pagefile":false,"estimated_ram_bytes":0,"estimated_vram_bytes":0,)"
            R"("resident_models":["qwen-7b"],"shared_model":false,"fit_reason":"","placements":[],)"
            R"("unsupported_gpu":false,"single_model_split":false,)"
            R"("front":{"catalog_id":"qwen-7b","display_name":"Qwen 7B","repository":"org/qwen","file":"q.gguf",)"
            R"("quant":"Q4_K_M","bytes":4000000000,"parameter_billion":7.0,"declared_context":32768,)"
            R"("companion_file":"mmproj.gguf","companion_bytes":600000000,"installed":true,"installed_path":"/m/q.gguf",)"
            R"("fit":"fits","context_auto":16384,"candidate_roles":["front","agent"]},)"
            R"("agent":{"catalog_id":"qwen-7b","display_name":"Qwen 7B","repository":"org/qwen","file":"q.gguf",)"
            R"("quant":"Q4_K_M","bytes":4000000000,"parameter_billion":null,"declared_context":32768,)"
            R"("companion_file":"mmproj.gguf","companion_bytes":600000000,"installed":true,"installed_path":"/m/q.gguf",)"
            R"("fit":"fits","context_auto":16384,"candidate_roles":["front","agent"]},)"
            R"("vision":null,)"
            R"("fast":{"catalog_id":"qwen-7b","display_name":"Qwen 7B","repository":"org/qwen","file":"q.gguf",)"
            R"("quant":"Q4_K_M","bytes":4000000000,"parameter_billion":0.5,"declared_context":32768,)"
            R"("companion_file":"mmproj.gguf","companion_bytes":600000000,"installed":true,"installed_path":"/m/q.gguf",)"
            R"("fit":"fits","context_auto":16384,"candidate_roles":["front","agent"]},)"
            R"("queue":[]})");

  // A second profile for the two lists left empty above. Only the relevant parts of the text are
  // compared, since the full record has been checked already.
  CatalogViewProfile lists;
  lists.placements = {{"qwen-7b", "q.gguf", "gpu0", "RTX", "fits"}};
  lists.queue = {{"front", "org/qwen", "q.gguf", 5, false}};
  std::string text = codec::to_compact(lists);
  EXPECT_NE(text.find(R"("placements":[{"model":"qwen-7b","file":"q.gguf","gpu_id":"gpu0","gpu_name":"RTX","fit":"fits"}])"),
            std::string::npos) << text;
  // The four unset roles come before the queue, and the closing brace in the pattern shows that
  // the queue is the last member.
  EXPECT_NE(text.find(R"("front":null,"agent":null,"vision":null,"fast":null,)"
                      R"("queue":[{"role":"front","repository":"org/qwen","file":"q.gguf","bytes":5,"installed":false}]})"),
            std::string::npos) << text;
}

TEST(ViewRecords, TaskEvents) {
  // The missing task id is written as null and keeps its place after sequence. Accented letters in
  // the message stay as raw UTF-8.
  TaskEventView without{3, std::nullopt, 1700000000123ull, "front", "plan", "task.created", "ok", "Tâche créée"};
  EXPECT_EQ(codec::to_compact(without),
            R"({"sequence":3,"task_id":null,"timestamp_ms":1700000000123,"source":"front","stage":"plan",)"
            R"("event_type":"task.created","status":"ok","message":"Tâche créée"})");
  TaskEventView with = without;
  with.task_id = "t-1";
  // This is a real tab character, while the raw string expected below holds a backslash and a t,
  // which is the escape the writer must produce.
  with.message = "a\tb";
  // A vector of records is written directly as a top-level array, with no wrapping object.
  EXPECT_EQ(codec::to_compact(std::vector<TaskEventView>{with}),
            R"([{"sequence":3,"task_id":"t-1","timestamp_ms":1700000000123,"source":"front","stage":"plan",)"
            R"("event_type":"task.created","status":"ok","message":"a\tb"}])");
}

TEST(ViewRecords, CandidateFileCompactAndIndented) {
  // The hash is unset at first and must be written as null, not left out.
  CandidateFileView file{"src/main.rs", "modify", "fix", std::nullopt, "@@ -1 +1 @@", 1, 1,
                         {{"remove", "old"}, {"add", "new"}}};
  EXPECT_EQ(codec::to_compact(file),
            R"({"path":"src/main.rs","operation":"modify","rationale":"fix","base_hash":null,)"
            R"("diff_preview":"@@ -1 +1 @@","additions":1,"deletions":1,)"
            R"("lines":[{"kind":"remove","text":"old"},{"kind":"add","text":"new"}]})");
  // The hash is written as a plain integer, even at the 64-bit maximum, and not as a string.
  file.base_hash = 18446744073709551615ull;
  // Drops the "add" line but leaves additions at 1: the counts are stored values and aren't worked
  // out from the lines.
  file.lines.resize(1);
  // Indentation is two spaces per level, and objects inside a list go one level deeper than the
  // list's own brackets.
  EXPECT_EQ(codec::to_pretty(file),
            "{\n"
            "  \"path\": \"src/main.rs\",\n"
            "  \"operation\": \"modify\",\n"
            "  \"rationale\": \"fix\",\n"
            "  \"base_hash\": 18446744073709551615,\n"
            "  \"diff_preview\": \"@@ -1 +1 @@\",\n"
            "  \"additions\": 1,\n"
            "  \"deletions\": 1,\n"
            "  \"lines\": [\n"
            "    {\n"
            "      \"kind\": \"remove\",\n"
            "      \"text\": \"old\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ViewRecords, GuardrailStatus) {
  // The four flags alternate between false and true, so swapping two neighbours would change the
  // text.
  GuardrailStatusView g{"basic", "ready", "allow", "", std::nullopt, false, true, false, true};
  EXPECT_EQ(codec::to_compact(g),
            R"({"mode":"basic","state":"ready","verdict":"allow","reason":"","provider_id":null,)"
            R"("authoritative":false,"provider_invoked":true,"forge_executed":false,"retry_scheduled":true})");
  g.provider_id = "g1";
  EXPECT_NE(codec::to_compact(g).find(R"("provider_id":"g1",)"), std::string::npos);
  // An empty optional around the whole record gives a bare null, in contrast to the null inside
  // the record for a missing provider_id.
  EXPECT_EQ(codec::to_compact(std::optional<GuardrailStatusView>()), "null");
}

// Covers values written as complete answers: lists, optionals and single records at the top level.
TEST(ViewRecords, WholeAnswers) {
  std::vector<AgentProviderEntry> providers = {{"mvd-native", "Mirvalde", "native"},
                                               {"forgecode", "ForgeCode", "external"}};
  EXPECT_EQ(codec::to_compact(providers),
            R"([{"provider_id":"mvd-native","label":"Mirvalde","kind":"native"},)"
            R"({"provider_id":"forgecode","label":"ForgeCode","kind":"external"}])");

  EXPECT_EQ(codec::to_compact(std::optional<UpdateInfo>()), "null");
  // The second key is written as currentVersion, in camel case, unlike the snake_case keys of the
  // other records here.
  EXPECT_EQ(codec::to_compact(std::optional<UpdateInfo>(UpdateInfo{"0.2.0", "0.1.0"})),
            R"({"version":"0.2.0","currentVersion":"0.1.0"})");

  // A result with nothing removed still writes both members, so a reader finds an empty list and a
  // zero rather than missing keys.
  EXPECT_EQ(codec::to_compact(ModelStoreDeleteResult{}), R"({"removed_files":[],"removed_bytes":0})");
  EXPECT_EQ(codec::to_pretty(ModelStoreDeleteResult{{"/m/a.gguf", "/m/b.gguf"}, 12}),
            "{\n  \"removed_files\": [\n    \"/m/a.gguf\",\n    \"/m/b.gguf\"\n  ],\n  \"removed_bytes\": 12\n}");

  EXPECT_EQ(codec::to_compact(std::vector<ComposePortView>{{"80/tcp", "0.0.0.0:8080"}}),
            R"([{"container":"80/tcp","published":"0.0.0.0:8080"}])");
}

}  // namespace
}  // namespace mvd
