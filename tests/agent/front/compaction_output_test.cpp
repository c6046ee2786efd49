// Compaction answers: what is refused, what is kept, the size rule, the role
// and the written summary.
#include "agent/front/compaction_output.hpp"

#include <gtest/gtest.h>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd {
namespace {

// Builds well-formed answers for the size tests, while the refusal and trimming tests parse
// literal JSON to reach shapes this helper cannot make. Both kinds go through the validator, which
// yields either a French refusal message or a summary with trimmed texts. The role choice and the
// output schema are checked separately and share no state with it.
json::Value answer(const std::string& summary, const std::vector<std::string>& facts = {},
                   const std::vector<std::string>& threads = {}) {
  json::Array f(facts.begin(), facts.end()), t(threads.begin(), threads.end());
  return json::Object{{"summary", summary}, {"key_facts", f}, {"open_threads", t}};
}

TEST(CompactionOutput, Refusals) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  // The order of checks shows in the cases: summary first, then key_facts with its items, then
  // open_threads. In the last case both lists are wrong, and the bad fact is the one reported. An
  // answer that is not an object is refused as having no summary.
  const std::vector<Case> cases = {
      {R"({"summary":"   ","key_facts":[],"open_threads":[]})", "Résumé absent ou vide. Historique conservé."},
      {R"({"key_facts":[],"open_threads":[]})", "Résumé absent ou vide. Historique conservé."},
      {R"({"summary":5,"key_facts":[],"open_threads":[]})", "Résumé absent ou vide. Historique conservé."},
      {R"(["s",[],[]])", "Résumé absent ou vide. Historique conservé."},
      {R"({"summary":"s","open_threads":[]})", "Champ key_facts invalide. Historique conservé."},
      {R"({"summary":"s","key_facts":[]})", "Champ open_threads invalide. Historique conservé."},
      {R"({"summary":"s","key_facts":"x","open_threads":[]})", "Champ key_facts invalide. Historique conservé."},
      {R"({"summary":"s","key_facts":[3],"open_threads":[]})", "Élément key_facts invalide. Historique conservé."},
      {R"({"summary":"s","key_facts":["a",""],"open_threads":[]})", "Élément key_facts invalide. Historique conservé."},
      {R"({"summary":"s","key_facts":["a"],"open_threads":[" "]})", "Élément open_threads invalide. Historique conservé."},
      {R"({"summary":"s","key_facts":[5],"open_threads":null})", "Élément key_facts invalide. Historique conservé."},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each case text must be valid JSON; only its
    // shape may be wrong.
    auto r = validate_compaction_summary(*json::parse(c.text), 3);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.refusal) << c.text;
  }
}

TEST(CompactionOutput, KeepsTrimmedItemsAndIgnoresOtherMembers) {
  auto v = json::parse(R"({"summary":"  Résumé  ","key_facts":[" un ","deux"],"open_threads":[],"extra":1})");
  // The 12 is the message count given by the caller. It comes back as source_messages, while the
  // unknown "extra" member is dropped.
  auto r = validate_compaction_summary(*v, 12);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(compaction_summary_to_json(*r),
            R"({"summary":"Résumé","key_facts":["un","deux"],"open_threads":[],"source_messages":12})");
}

TEST(CompactionOutput, SizeRule) {
  const std::string tooLarge = "Résumé trop volumineux. Historique conservé.";
  // The limit is 15,920 characters inclusive: this summary fills it exactly and the next one is
  // one over.
  EXPECT_TRUE(validate_compaction_summary(answer(std::string(15920, 's')), 1).ok());
  EXPECT_EQ(validate_compaction_summary(answer(std::string(15921, 's')), 1).message(), tooLarge);
  // Characters, not bytes: 15,920 two-byte letters fit.
  std::string accented;
  // Each letter takes two bytes in UTF-8, so the text is 31,840 bytes long and would be refused if
  // bytes were counted.
  for (int i = 0; i < 15920; ++i) accented += "é";
  EXPECT_TRUE(validate_compaction_summary(answer(accented), 1).ok());
  // 15,900 + 5 × (1 + 4) = 15,925.
  EXPECT_EQ(validate_compaction_summary(answer(std::string(15900, 's'), {"a", "b", "c", "d", "e"}), 1).message(),
            tooLarge);
  // 15,900 + 4 × 5 = 15,920, facts and threads counted alike; trimmed sizes count.
  EXPECT_TRUE(validate_compaction_summary(answer("  " + std::string(15900, 's'), {"a", " b "}, {"c", "d"}), 1).ok());
  // One character over: 15,900 + 3 × (1 + 4) + (2 + 4) = 15,921.
  EXPECT_FALSE(validate_compaction_summary(answer(std::string(15900, 's'), {"a", "b"}, {"c", "dd"}), 1).ok());
}

TEST(CompactionOutput, Role) {
  struct Case {
    std::string model, coding, role;
  };
  // The role is "agent" only when both names are equal after trimming, with case respected, and
  // not blank. Two empty names are equal but still give "front", so an unset coding model never
  // matches an unset model.
  const std::vector<Case> cases = {
      {"qwen-coder", "qwen-coder", "agent"}, {" qwen-coder ", "qwen-coder\t", "agent"},
      {"Qwen-Coder", "qwen-coder", "front"}, {"", "", "front"},
      {"", "qwen", "front"},                 {"qwen", " ", "front"},
      {"llama", "qwen", "front"},
  };
  for (const auto& c : cases) EXPECT_EQ(compaction_role(c.model, c.coding), c.role) << c.model << "|" << c.coding;
}

TEST(CompactionOutput, Schema) {
  // Compared as text, so member order matters: object keys come out sorted, while "required" keeps
  // its own order. The schema is looser than the validator: minLength 1 admits a summary of
  // blanks, and list items may be empty, yet both are refused afterwards.
  EXPECT_EQ(json::to_compact(compaction_output_schema()),
            R"({"properties":{"key_facts":{"items":{"type":"string"},"type":"array"},)"
            R"("open_threads":{"items":{"type":"string"},"type":"array"},"summary":{"minLength":1,"type":"string"}},)"
            R"("required":["summary","key_facts","open_threads"],"type":"object"})");
}

}  // namespace
}  // namespace mvd
