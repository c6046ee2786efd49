// The preset records through both readers (file text and parsed argument),
// the file form byte for byte, the measurement rows, and the context label.
#include <gtest/gtest.h>

#include <cmath>

#include "profiles/preset_records.hpp"
#include "records/context_label.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

// The reader's answer without the text reader's " at line L column C".
std::string outcome(const Result<AgentPreset>& r) {
  // A success is reduced to the bare word "ok", which is also what the tables write for a row that
  // must be read, so a single string comparison covers both outcomes.
  if (r.ok()) return "ok";
  const std::string m = r.message();
  const auto at = m.find(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

// The second way in: the text is first parsed to a JSON value and the record is then read from
// that value, as happens with a command argument.
Result<AgentPreset> from_parsed(std::string_view text) {
  auto v = json::parse(text);
  // The prefix keeps a syntax error apart from the reader's own messages, so a mistyped row cannot
  // pass by accident.
  if (!v.ok()) return Error("unparsed: " + v.message());
  return codec::from_value<AgentPreset>(v.value());
}

TEST(PresetRecords, BothReadersFollowTheSameRules) {
  // The two required members without their braces, so that a row can close the object at once or
  // splice one more member in after them.
  const std::string id_name = R"("id":"preset-1","name":"Qwen")";
  struct Case {
    std::string json;
    std::string want;  // "ok" or the reader's text
  };
  // Presence and type are judged, not content: empty strings satisfy `id` and `name`, but null is
  // no string. The u32 bounds are tried on both sides, 4294967295 being 2^32-1 and one more being
  // refused. 12.0 is refused as a floating point although its value is whole, and is quoted as
  // `12`. An undeclared key is passed over with its nested value. An array fills the members by
  // position; two elements are enough because the other twelve have defaults.
  const std::vector<Case> cases = {
      {"{" + id_name + "}", "ok"},
      {R"({"name":"Qwen"})", "missing field `id`"},
      {R"({"id":"preset-1"})", "missing field `name`"},
      {R"({"id":"","name":""})", "ok"},
      {"{" + id_name + R"(,"tested_note":null})", "invalid type: null, expected a string"},
      {"{" + id_name + R"(,"gpu_layers":"12"})", R"(invalid type: string "12", expected u32)"},
      {"{" + id_name + R"(,"gpu_layers":12.0})", "invalid type: floating point `12`, expected u32"},
      {"{" + id_name + R"(,"gpu_layers":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + id_name + R"(,"gpu_layers":4294967295})", "ok"},
      {"{" + id_name + R"(,"gpu_layers":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + id_name + R"(,"tensor_split":[0]})", "ok"},
      {"{" + id_name + R"(,"tensor_split":[1.5]})", "invalid type: floating point `1.5`, expected u32"},
      {"{" + id_name + R"(,"gpu_ids":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {"{" + id_name + R"(,"context":{"deep":[1,2]}})", "ok"},
      {R"(["preset-1","Qwen"])", "ok"},
      {R"(["preset-1"])", "invalid length 1, expected struct AgentPreset with 14 elements"},
  };
  for (const auto& c : cases) {
    // Each row goes through both readers with the same expectation; the label "text" or "value" in
    // the output tells which of them broke the rule.
    EXPECT_EQ(outcome(codec::from_text<AgentPreset>(c.json)), c.want) << "text: " << c.json;
    EXPECT_EQ(outcome(from_parsed(c.json)), c.want) << "value: " << c.json;
  }
  // More than the 14 members in the positional form.
  const std::string fifteen = R"(["a","b","","","","",[],"",[],0,"",0,false,"",1])";
  // Only the refusal is checked here, not its wording, since the two readers are not held to the
  // same text for surplus elements.
  EXPECT_FALSE(codec::from_text<AgentPreset>(fifteen).ok());
  EXPECT_FALSE(from_parsed(fifteen).ok());
  // A repeated key can only be seen in text.
  EXPECT_EQ(outcome(codec::from_text<AgentPreset>(R"({"id":"a","name":"b","name":"c"})")), "duplicate field `name`");

  const auto bare = codec::from_text<AgentPreset>("{" + id_name + "}");
  ASSERT_TRUE(bare.ok());
  // This aggregate depends on the declaration order of the members. Several neighbours are
  // strings, so swapping two of them in the struct would still compile and only show up here or in
  // the written text below.
  EXPECT_EQ(bare.value(), (AgentPreset{"preset-1", "Qwen", "", "", "", "", {}, "", {}, 0, "", 0, false, ""}));
  const auto split = codec::from_text<AgentPreset>("{" + id_name + R"(,"tensor_split":[1,2]})");
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split.value().tensor_split, (std::vector<std::uint32_t>{1, 2}));
}

TEST(PresetRecords, TheFileReadsWholeAndIsWrittenIndented) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Trailing white space is allowed after the root value, but a second value or a stray character
  // is not. "[]" is read as the positional form with nothing in it, which works because both
  // members of the file have defaults.
  const std::vector<Case> roots = {
      {"{}", true},
      {R"({"presets":[]})", true},
      {"[]", true},
      {"{} \t\r\n", true},
      {"{} {}", false},
      {"{}x", false},
      {R"({"active_id":"p","presets":[{"id":"p","name":"n"}],"extra":1})", true},
  };
  for (const auto& c : roots) EXPECT_EQ(codec::from_text<PresetFile>(c.text).ok(), c.ok) << c.text;

  PresetFile file;
  file.active_id = "preset-1";
  // This preset gives a non-default value to each member except `cpu_moe_all`; the next one is the
  // reverse, with empty strings, empty lists and zeros but `cpu_moe_all` true. Together they show
  // that defaults are written out, not left out.
  AgentPreset p{"preset-1", "Qwen 35B", "/m/q.gguf", "mvd-local-gguf", "cuda", "selected", {"nvidia-0", "nvidia-1"},
                "layer", {3, 1}, 40, "allowed", 8, false, "Option testée. La qualité à fenêtre pleine n’est pas validée."};
  AgentPreset empty{"preset-2", "Vide", "", "", "", "", {}, "", {}, 0, "", 0, true, ""};
  file.presets = {p, empty};
  const std::string text = codec::to_pretty(file);
  // The literal fixes the member order, two spaces per level, one list element per line, "[]" for
  // an empty list, accents and slashes unescaped, and no line break at the end. A change to any of
  // these rewrites users' files differently.
  EXPECT_EQ(text,
            "{\n"
            "  \"active_id\": \"preset-1\",\n"
            "  \"presets\": [\n"
            "    {\n"
            "      \"id\": \"preset-1\",\n"
            "      \"name\": \"Qwen 35B\",\n"
            "      \"model_file\": \"/m/q.gguf\",\n"
            "      \"runtime_id\": \"mvd-local-gguf\",\n"
            "      \"backend\": \"cuda\",\n"
            "      \"gpu_mode\": \"selected\",\n"
            "      \"gpu_ids\": [\n"
            "        \"nvidia-0\",\n"
            "        \"nvidia-1\"\n"
            "      ],\n"
            "      \"split_mode\": \"layer\",\n"
            "      \"tensor_split\": [\n"
            "        3,\n"
            "        1\n"
            "      ],\n"
            "      \"gpu_layers\": 40,\n"
            "      \"cpu_weights\": \"allowed\",\n"
            "      \"cpu_moe_layers\": 8,\n"
            "      \"cpu_moe_all\": false,\n"
            "      \"tested_note\": \"Option testée. La qualité à fenêtre pleine n’est pas validée.\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"preset-2\",\n"
            "      \"name\": \"Vide\",\n"
            "      \"model_file\": \"\",\n"
            "      \"runtime_id\": \"\",\n"
            "      \"backend\": \"\",\n"
            "      \"gpu_mode\": \"\",\n"
            "      \"gpu_ids\": [],\n"
            "      \"split_mode\": \"\",\n"
            "      \"tensor_split\": [],\n"
            "      \"gpu_layers\": 0,\n"
            "      \"cpu_weights\": \"\",\n"
            "      \"cpu_moe_layers\": 0,\n"
            "      \"cpu_moe_all\": true,\n"
            "      \"tested_note\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
  const auto back = codec::from_text<PresetFile>(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back.value(), file);
  // A key nobody declares is read and gone after a write.
  const auto extra = codec::from_text<PresetFile>(R"({"presets":[{"id":"a","name":"b","context":8192}],"x":1})");
  ASSERT_TRUE(extra.ok());
  // Neither the id "a" nor the name "b" contains the word, so searching the whole text is enough
  // to show that the key was dropped.
  EXPECT_EQ(codec::to_pretty(extra.value()).find("context"), std::string::npos);
}

TEST(PresetRecords, MeasureRowsAndHints) {
  const auto rows = codec::from_text<MeasureFile>(
      R"({"results":[{"model_path":"/m/a.gguf","context":8192,"tok_s":null,"certified":true,"paging":"none"},)"
      R"({"model_path":"/m/a.gguf","context":16384,"tok_s":52.0}]})");
  ASSERT_TRUE(rows.ok()) << rows.message();
  ASSERT_EQ(rows.value().results.size(), 2u);
  // A null speed reads as no value, not as zero, so a row that was never timed stays
  // distinguishable.
  EXPECT_EQ(rows.value().results[0].tok_s, std::nullopt);
  EXPECT_TRUE(rows.value().results[0].certified);
  EXPECT_EQ(rows.value().results[1].tok_s, 52.0);
  // One bad row fails the whole file; the reader does not skip it and return the others.
  EXPECT_FALSE(codec::from_text<MeasureFile>(R"({"results":[{"context":-1}]})").ok());

  EXPECT_EQ(codec::to_compact(ContextHint{16384, 52.0, true, "16K"}),
            R"({"tokens":16384,"tok_s":52.0,"quality_validated":true,"label":"16K"})");
  // JSON has no way to write NaN, so it goes out as null. In the previous case 52.0 keeps its
  // decimal part and is not shortened to 52.
  EXPECT_EQ(codec::to_compact(ContextHint{8192, std::nan(""), false, "8K"}),
            R"({"tokens":8192,"tok_s":null,"quality_validated":false,"label":"8K"})");
}

TEST(ContextLabel, MultiplesOf1024AreKilotokens) {
  // Only exact multiples are shortened: 1536 is one and a half times 1024 and stays in digits, as
  // does 30000. Zero is a multiple too, yet is written "0", not "0K". The last row is 4194303 *
  // 1024, the largest multiple that fits in 32 bits.
  const std::pair<std::uint32_t, const char*> rows[] = {{0, "0"},       {512, "512"},     {1000, "1000"},
                                                        {1024, "1K"},   {1536, "1536"},   {4096, "4K"},
                                                        {30000, "30000"}, {65536, "64K"}, {4294966272u, "4194303K"}};
  for (const auto& [tokens, label] : rows) EXPECT_EQ(context_size_label(tokens), label) << tokens;
}

}  // namespace
}  // namespace mvd
