// The context sizes offered for one local model file, each labelled in
// French with what this machine's calibration knows of it: tested, its
// speed, recommended, failed or interrupted. The sizes come from the
// context length the file declares; the labels from the model's record
// when it is usable (valid and fresh).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/calibration/calibration_records.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

inline constexpr std::uint32_t kStandardContextSizes[] = {8192, 16384, 32768, 65536, 131072, 196608, 262144};

struct ContextOption {
  std::uint32_t tokens = 0;
  std::string label;
  bool tested = false;
  bool selectable = true;
  std::optional<double> tok_s;
  std::uint64_t generated_tokens = 0;
  static constexpr auto json_fields() {
    using R = ContextOption;
    return codec::record<R>("ContextOption", codec::field("tokens", &R::tokens), codec::field("label", &R::label),
                            codec::field("tested", &R::tested), codec::field("selectable", &R::selectable),
                            codec::field("tok_s", &R::tok_s), codec::field("generated_tokens", &R::generated_tokens));
  }
  friend bool operator==(const ContextOption&, const ContextOption&) = default;
};

struct ModelContextOptions {
  std::optional<std::uint32_t> block_count;
  std::uint32_t declared = 0;
  std::uint32_t recommended = 0;
  std::uint32_t tested_stable = 0;
  std::vector<ContextOption> steps;
  static constexpr auto json_fields() {
    using R = ModelContextOptions;
    return codec::record<R>("ModelContextOptions", codec::field("block_count", &R::block_count),
                            codec::field("declared", &R::declared), codec::field("recommended", &R::recommended),
                            codec::field("tested_stable", &R::tested_stable), codec::field("steps", &R::steps));
  }
  friend bool operator==(const ModelContextOptions&, const ModelContextOptions&) = default;
};

// The standard sizes up to `declared`, then `declared` itself when it is
// not one of them and at most 1,048,576; nothing below 512.
std::vector<std::uint32_t> calibration_context_tiers(std::uint32_t declared);
// The options of these sizes, labelled from the usable record (or none).
std::vector<ContextOption> context_option_list(const std::vector<std::uint32_t>& sizes,
                                               const std::optional<CalibrationRecord>& record);
// Sizes of the tested tiers that did not fail, and of the failed tiers.
std::vector<std::uint32_t> tested_tier_tokens(const std::vector<TierSummary>& tiers);
std::vector<std::uint32_t> failed_tier_tokens(const std::vector<TierSummary>& tiers);

// A speed as the labels and notes write it: one decimal, a point.
std::string one_decimal(double value);

// Never fails: an unreadable file or a missing record only empties fields.
ModelContextOptions model_context_options(std::string_view model_file);

std::string serialize_model_context_options(const ModelContextOptions& options);
std::string serialize_context_option(const ContextOption& option);

}  // namespace mvd
