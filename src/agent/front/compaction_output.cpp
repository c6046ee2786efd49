/*
 * Gives the schema for a compaction answer, then checks and trims the answer before it becomes a
 * CompactionSummary. The schema alone is not relied on: validation checks types, blank texts and
 * total size again. The first failed check returns its message, so a partly filled summary never
 * reaches the caller.
 */
#include "agent/front/compaction_output.hpp"

#include "records/unicode_space.hpp"
#include "stores/saved_entries.hpp"

namespace mvd {
namespace {

constexpr std::string_view kKept = " invalide. Historique conservé.";
constexpr std::string_view kNoSummary = "Résumé absent ou vide. Historique conservé.";
constexpr std::string_view kTooLarge = "Résumé trop volumineux. Historique conservé.";
constexpr std::size_t kItemOverhead = 4;

// A missing key or a non-array is refused, but an empty array is accepted and gives an empty list.
Result<std::vector<std::string>> checked_items(const json::Value& answer, std::string_view key) {
  const json::Value* list = answer.get(key);
  if (!list || !list->is_array()) return Error("Champ " + std::string(key) + std::string(kKept));
  std::vector<std::string> out;
  out.reserve(list->as_array().size());
  for (const auto& item : list->as_array()) {
    // A non-string item becomes an empty view, so it is refused by the same test as a blank
    // string. One bad item refuses the whole answer.
    const std::string_view t = item.is_string() ? trim_unicode_space(item.as_string()) : std::string_view{};
    if (t.empty()) return Error("Élément " + std::string(key) + std::string(kKept));
    out.emplace_back(t);
  }
  return out;
}

json::Value string_list_schema() {
  return json::Object{{"type", "array"}, {"items", json::Object{{"type", "string"}}}};
}

}  // namespace

json::Value compaction_output_schema() {
  return json::Object{
      {"type", "object"},
      {"properties", json::Object{{"summary", json::Object{{"type", "string"}, {"minLength", 1}}},
                                  {"key_facts", string_list_schema()},
                                  {"open_threads", string_list_schema()}}},
      {"required", json::Array{"summary", "key_facts", "open_threads"}},
  };
}

std::string compaction_role(std::string_view request_model, std::string_view coding_model) {
  const std::string_view a = trim_unicode_space(request_model);
  const std::string_view b = trim_unicode_space(coding_model);
  // Two blank names are equal too, hence the tests for empty: without a known model the role stays
  // "front".
  return !a.empty() && !b.empty() && a == b ? "agent" : "front";
}

Result<CompactionSummary> validate_compaction_summary(const json::Value& answer, std::uint64_t source_messages) {
  const std::string* summary = answer.get_string("summary");
  if (!summary || is_blank(*summary)) return Error(std::string(kNoSummary));
  CompactionSummary out;
  out.summary = std::string(trim_unicode_space(*summary));
  out.key_facts = TRY(checked_items(answer, "key_facts"));
  out.open_threads = TRY(checked_items(answer, "open_threads"));

  // Counts the trimmed texts, in characters and not bytes. A summary of 100 characters with two
  // items of 10 gives 100 + 14 + 14 = 128. A size equal to the maximum still passes.
  std::size_t size = count_chars(out.summary);
  for (const auto* list : {&out.key_facts, &out.open_threads})
    for (const auto& item : *list) size += count_chars(item) + kItemOverhead;
  if (size > kCompactionSummaryMaxChars) return Error(std::string(kTooLarge));
  out.source_messages = source_messages;
  return out;
}

std::string compaction_summary_to_json(const CompactionSummary& summary) { return codec::to_compact(summary); }

}  // namespace mvd
