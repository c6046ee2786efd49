// The agent's context usage record: the default's exact text, a prompt in a
// known window (48.828125 %), an unknown window (no reserve, percent 0.0),
// and a non-finite percent written as null.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "records/context_usage.hpp"

namespace mvd {
namespace {

// Writes through json::Writer directly, with no codec between; the expected texts are the compact
// form.
std::string written(const AgentContextUsage& u) {
  std::string out;
  json::Writer w(out, false);
  write_agent_context_usage(w, u);
  return out;
}

TEST(AgentContextUsage, TheDefaultIsUnmeasuredAndEmpty) {
  EXPECT_EQ(written(unmeasured_agent_context_usage()),
            R"j({"scope":"agent","used_tokens":0,"prompt_tokens":0,"completion_tokens":0,"context_limit":0,)j"
            R"j("percent":0.0,"measured":false,"breakdown_estimated":true,"window_source":"unmeasured",)j"
            R"j("parts":[],"note":""})j");
}

// The prompt is 900 + 1476 + 600 + 0 = 2976 tokens. The reserve of 1024 brings the use to 4000,
// and 4000 / 8192 is 48.828125 %. That figure is exact in binary, so it can be compared with plain
// equality.
TEST(AgentContextUsage, APromptInAKnownWindowCountsTheReserve) {
  const auto u = agent_prompt_context_usage(
      2976, 8192, true, kWindowSourceMeasured,
      {agent_context_part(AgentContextPart::system, 900), agent_context_part(AgentContextPart::tools, 1476),
       agent_context_part(AgentContextPart::conversation, 600), agent_context_part(AgentContextPart::tool_results, 0)},
      "Fenêtre mesurée sur le serveur local.");
  EXPECT_EQ(u.used_tokens, 4000u);
  EXPECT_EQ(u.percent, 48.828125);
  // The reserve comes last although the caller did not pass it, and a part with 0 tokens is still
  // written. The raw strings need the j delimiter because labels ending in "(estimation)" contain
  // the two characters that would close a plain one.
  EXPECT_EQ(written(u),
            R"j({"scope":"agent","used_tokens":4000,"prompt_tokens":2976,"completion_tokens":0,"context_limit":8192,)j"
            R"j("percent":48.828125,"measured":true,"breakdown_estimated":true,"window_source":"measured","parts":[)j"
            R"j({"key":"system","label":"Instructions système","tokens":900},)j"
            R"j({"key":"tools","label":"Définitions d'outils (estimation)","tokens":1476},)j"
            R"j({"key":"conversation","label":"Conversation","tokens":600},)j"
            R"j({"key":"tool_results","label":"Résultats d'outils","tokens":0},)j"
            R"j({"key":"reserve","label":"Réserve de réponse (estimation)","tokens":1024}],)j"
            R"j("note":"Fenêtre mesurée sur le serveur local."})j");
  std::string part;
  json::Writer w(part, false);
  write_agent_context_usage_part(w, agent_context_part(AgentContextPart::pinned, 7));
  EXPECT_EQ(part, R"j({"key":"pinned","label":"Contexte épinglé","tokens":7})j");
  EXPECT_EQ(agent_context_part(AgentContextPart::memory, 1).label, "Mémoire compactée");
}

// A window of 511 is treated like none at all as far as the reserve goes: used stays equal to
// prompt, and the one part passed in is the one part that comes out.
TEST(AgentContextUsage, WithoutAWindowThereIsNoReserveAndPercentIsZero) {
  for (const std::uint32_t window : {0u, 511u}) {
    SCOPED_TRACE(window);
    const auto u = agent_prompt_context_usage(3000, window, false, window ? kWindowSourceConfigured : kWindowSourceUnmeasured,
                                              {agent_context_part(AgentContextPart::system, 3000)});
    EXPECT_EQ(u.used_tokens, u.prompt_tokens);
    // Fatal, because the next line reads the first part.
    ASSERT_EQ(u.parts.size(), 1u);
    EXPECT_EQ(u.parts[0].key, "system");
    if (window == 0) EXPECT_NE(written(u).find(R"j("context_limit":0,"percent":0.0,)j"), std::string::npos) << written(u);
  }
  // Counts saturate instead of wrapping.
  const auto full = agent_prompt_context_usage(std::numeric_limits<std::uint32_t>::max() - 10, 4096, false,
                                               kWindowSourceContract, {});
  // The prompt is 4294967285, ten below the 32-bit limit, so a larger reserve would wrap the sum
  // to a small number. The count must stop at the limit instead.
  EXPECT_EQ(full.used_tokens, std::numeric_limits<std::uint32_t>::max());
}

// JSON has no form for infinity, so the member stays in place with null as its value.
TEST(AgentContextUsage, ANonFinitePercentIsWrittenAsNull) {
  auto u = unmeasured_agent_context_usage();
  u.percent = std::numeric_limits<double>::infinity();
  EXPECT_NE(written(u).find(R"j("percent":null,)j"), std::string::npos) << written(u);
}

}  // namespace
}  // namespace mvd
