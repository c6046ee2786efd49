/*
 * Builds the list of context sizes offered for a model, each with a French label.
 * model_context_options drives it: the declared length read from the GGUF file goes through
 * calibration_context_tiers to become sizes, and context_option_list joins those sizes with the
 * tiers of the calibration record. A record that is invalid or stale is dropped first, so its
 * results reach neither the labels nor the recommended figures. The helpers keep no state between
 * calls.
 */
#include "models/calibration/context_options.hpp"
#include "records/french_figures.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "models/calibration/calibration_status.hpp"
#include "models/calibration/context_fill.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "records/context_label.hpp"

namespace mvd {
namespace {

constexpr std::uint32_t kDeclaredFloor = 512;
constexpr std::uint32_t kDeclaredCeiling = 1'048'575;
constexpr std::uint32_t kLargestTier = 1'048'576;
constexpr std::uint32_t kLargestBlockCount = 512;
constexpr std::string_view kSeparator = " \u00b7 ";

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// NaN and infinite speeds count as absent, so they reach neither the label nor tok_s.
std::optional<double> finite_speed(const std::optional<double>& s) {
  if (s && std::isfinite(*s)) return s;
  return std::nullopt;
}

std::string speed_suffix(const std::optional<double>& speed) {
  if (!speed) return "";
  return std::string(kSeparator) + one_decimal(*speed) + " tok/s";
}

}  // namespace

std::string one_decimal(double value) { return decimal_comma(value, 1); }

std::vector<std::uint32_t> calibration_context_tiers(std::uint32_t declared) {
  std::vector<std::uint32_t> out;
  if (declared < kDeclaredFloor) return out;
  for (const auto size : kStandardContextSizes)
    if (size <= declared) out.push_back(size);
  // Appending keeps the list ascending, because the loop kept only sizes up to `declared`. 40960
  // gives 8192, 16384, 32768, 40960; 32768 is not repeated; 4096 gives just 4096.
  if (!contains(out, declared) && declared <= kLargestTier) out.push_back(declared);
  return out;
}

std::vector<std::uint32_t> tested_tier_tokens(const std::vector<TierSummary>& tiers) {
  std::vector<std::uint32_t> out;
  for (const auto& t : tiers)
    if (t.tested && t.tier_class != "failed") out.push_back(t.tokens);
  return out;
}

std::vector<std::uint32_t> failed_tier_tokens(const std::vector<TierSummary>& tiers) {
  std::vector<std::uint32_t> out;
  for (const auto& t : tiers)
    if (t.tier_class == "failed") out.push_back(t.tokens);
  return out;
}

std::vector<ContextOption> context_option_list(const std::vector<std::uint32_t>& sizes,
                                               const std::optional<CalibrationRecord>& record) {
  // Both branches of the conditional are const lvalues of one type, so the reference binds without
  // copying the tiers, and the static keeps the empty list alive.
  static const std::vector<TierSummary> kNoTiers;
  const std::vector<TierSummary>& tiers = record ? record->tiers : kNoTiers;
  const auto tested = tested_tier_tokens(tiers);
  const auto failed = failed_tier_tokens(tiers);
  std::vector<ContextOption> out;
  for (const auto e : sizes) {
    const std::string base = context_size_label(e);
    const auto tier = std::find_if(tiers.begin(), tiers.end(), [&](const TierSummary& t) { return t.tokens == e; });
    const TierSummary* found = tier != tiers.end() ? &*tier : nullptr;
    const auto speed = found ? finite_speed(found->tok_s) : std::nullopt;
    ContextOption o;
    o.tokens = e;
    o.tested = contains(tested, e);
    // The order of the tests decides when several apply: an interrupted or failed tier keeps that
    // word even if its size is the recommended one. Their labels leave out the speed, though tok_s
    // still carries it.
    if (found && found->tier_class == "interrupted") o.label = base + std::string(kSeparator) + "interrompu";
    else if (contains(failed, e)) o.label = base + std::string(kSeparator) + "échec";
    else if (record && e == record->recommended_context)
      o.label = base + std::string(kSeparator) + "recommandé" + speed_suffix(speed);
    else if (o.tested) o.label = base + std::string(kSeparator) + "testé" + speed_suffix(speed);
    else o.label = base + std::string(kSeparator) + "non testé";
    o.tok_s = speed;
    o.generated_tokens = found ? found->generated_tokens : 0;
    out.push_back(std::move(o));
  }
  return out;
}

ModelContextOptions model_context_options(std::string_view model_file) {
  ModelContextOptions out;
  const std::filesystem::path path{std::string(model_file)};
  // An unreadable or out-of-range length leaves `declared` at 0, for which
  // calibration_context_tiers returns no sizes, so `steps` ends up empty.
  if (const auto declared = models::gguf_metadata_u32(path, "context_length");
      declared && *declared >= kDeclaredFloor && *declared <= kDeclaredCeiling)
    out.declared = *declared;
  std::optional<CalibrationRecord> usable = model_calibration_status(model_file).record;
  if (usable && (!usable->valid || usable->stale)) usable.reset();
  if (usable) {
    // The largest tested tier of class "recommended" wins, whatever the list order: 8192 and 32768
    // give 32768. Without a usable record it stays 0.
    for (const auto& t : usable->tiers)
      if (t.tested && t.tier_class == "recommended") out.tested_stable = std::max(out.tested_stable, t.tokens);
    out.recommended = recommended_tier(usable->tiers).context;
  }
  out.steps = context_option_list(calibration_context_tiers(out.declared), usable);
  if (const auto blocks = models::gguf_metadata_u32(path, "block_count");
      blocks && *blocks >= 1 && *blocks <= kLargestBlockCount)
    out.block_count = *blocks;
  return out;
}

std::string serialize_model_context_options(const ModelContextOptions& options) { return codec::to_compact(options); }
std::string serialize_context_option(const ContextOption& option) { return codec::to_compact(option); }

}  // namespace mvd
