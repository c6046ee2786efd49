// What context compaction relies on around its model call: the JSON Schema
// the model's answer must follow, the role the model runs under, the checks
// an answer must pass before it may replace the history, and the accepted
// summary's JSON. Every refusal ends with "Historique conservé.": nothing is
// replaced when an answer is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd {

struct CompactionSummary {
  std::string summary;
  std::vector<std::string> key_facts;
  std::vector<std::string> open_threads;
  std::uint64_t source_messages = 0;

  friend bool operator==(const CompactionSummary&, const CompactionSummary&) = default;
  static constexpr auto json_fields() {
    using S = CompactionSummary;
    return codec::record<S>("CompactionSummary", codec::field("summary", &S::summary),
                            codec::field("key_facts", &S::key_facts), codec::field("open_threads", &S::open_threads),
                            codec::field("source_messages", &S::source_messages));
  }
};

// Characters of the summary plus, per kept item, its characters + 4.
inline constexpr std::size_t kCompactionSummaryMaxChars = 15920;

json::Value compaction_output_schema();

// "agent" when both names, trimmed, are non-empty and equal; else "front".
std::string compaction_role(std::string_view request_model, std::string_view coding_model);

Result<CompactionSummary> validate_compaction_summary(const json::Value& answer, std::uint64_t source_messages);

std::string compaction_summary_to_json(const CompactionSummary& summary);

}  // namespace mvd
