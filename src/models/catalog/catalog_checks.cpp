/*
 * Reads a catalog payload and holds it to fixed rules, stopping at the first broken one. Parsing
 * comes first, then one pass over the models, then the profiles, whose role hints can be looked up
 * only once that pass has gathered every model id. The sets of names already seen live for one
 * call, so uniqueness is judged within a single catalog. The catalog is only read, never
 * corrected.
 */
#include "models/catalog/catalog_checks.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "models/catalog/catalog_source_checks.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

using platform::ascii_lower;

// Closed vocabularies, compared byte for byte.
constexpr std::array<std::string_view, 4> kRoles = {"front", "agent", "vision", "fast"};
constexpr std::array<std::string_view, 7> kUsages = {"discussion", "coder",  "agent", "reasoning",
                                                     "search",     "vision", "fast"};
constexpr std::string_view kProvider = "huggingface";
constexpr std::array<std::string_view, 12> kQuants = {"Q2_K",   "Q3_K_S", "Q3_K_M", "Q4_0", "Q4_K_S", "Q4_K_M",
                                                      "Q5_0",   "Q5_K_S", "Q5_K_M", "Q6_K", "Q8_0",   "UD-Q4_K_M"};

constexpr float kMaxParameterBillion = 400;
constexpr std::uint32_t kMaxDeclaredContext = 1048576;
constexpr std::uint64_t kMaxVariantBytes = 85899345920ULL;  // 80 GiB

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// The case is folded first, so "MMPROJ-f16.gguf" is caught too. The marker counts anywhere in the
// text, not only at the start of a file name.
bool holds_projector_marker(std::string_view text) { return ascii_lower(text).find("mmproj") != std::string::npos; }

Error schema() { return Error("catalog schema"); }
Error companion() { return Error("catalog companion"); }

}  // namespace

Result<void> validate_product_catalog(const ProductCatalog& catalog) {
  if (catalog.schema != 1 || catalog.catalog_version == 0 || catalog.models.empty()) return schema();
  std::set<std::string, std::less<>> model_ids;
  std::set<std::string> variant_files;  // ASCII-lowered
  std::set<std::string> companion_keys;
  for (const auto& m : catalog.models) {
    if (is_blank(m.catalog_id) || is_blank(m.family) || m.files.empty()) return schema();
    // Ids are compared byte for byte, unlike file names below: two ids that differ only in case
    // count as different models.
    if (!model_ids.insert(m.catalog_id).second) return schema();
    // Negated comparisons so that a NaN fails too.
    if (!(m.parameter_billion > 0 && m.parameter_billion <= kMaxParameterBillion)) return schema();
    if (m.declared_context < 1 || m.declared_context > kMaxDeclaredContext) return schema();
    // Zero, the value left when the key is absent, passes. With a parameter_billion of 30, an
    // active_billion of 3 passes and 31 is refused.
    if (!(m.active_billion == 0 || (m.active_billion > 0 && m.active_billion <= m.parameter_billion)))
      return schema();
    if (m.candidate_roles.empty()) return schema();
    for (const auto& role : m.candidate_roles)
      if (!in(kRoles, role)) return schema();
    for (const auto& usage : m.usages)
      if (!in(kUsages, usage)) return schema();
    if (m.source_provider != kProvider) return Error("catalog source");
    if (auto repo = validate_catalog_repository(m.repository); !repo) return repo.error();
    if (!m.license_url.empty() && !validate_catalog_url(m.license_url)) return Error("catalog source");
    // Runs over all the files before any path check, so a projector listed as a weight gives the
    // companion word even when an earlier file has a bad path.
    for (const auto& v : m.files)
      if (holds_projector_marker(v.file)) return companion();
    if (holds_projector_marker(m.catalog_id)) return companion();
    for (const auto& v : m.files) {
      if (auto path = validate_catalog_file_path(v.file); !path) return path.error();
      if (v.bytes < 1 || v.bytes > kMaxVariantBytes || v.preference < 1) return schema();
      if (!in(kQuants, v.quant)) return schema();
      // The set spans all models and leaves the repository out: the same weight name in two
      // repositories is refused, even when only the case differs.
      if (!variant_files.insert(ascii_lower(v.file)).second) return schema();
    }
    if (m.companion) {
      if (auto path = validate_catalog_file_path(m.companion->file); !path) return path.error();
      // Here the repository is part of the key, so two repositories may both ship "mmproj.gguf",
      // while two models of one repository may not name the same projector.
      std::string key = ascii_lower(m.repository) + "/" + ascii_lower(m.companion->file);
      if (m.companion->bytes < 1 || !holds_projector_marker(m.companion->file)) return companion();
      if (!companion_keys.insert(std::move(key)).second) return companion();
    }
  }
  std::set<std::string> profile_ids;
  for (const auto& p : catalog.profiles) {
    if (is_blank(p.id) || !profile_ids.insert(p.id).second) return schema();
    for (const std::string* role : {&p.front, &p.agent, &p.vision, &p.fast})
      if (!role->empty() && !model_ids.contains(*role)) return schema();
  }
  return {};
}

Result<ProductCatalog> parse_product_catalog(std::string_view payload) {
  auto catalog = read_product_catalog(payload);
  // The reader's own message is dropped, so callers see only the fixed word.
  if (!catalog) return schema();
  if (auto valid = validate_product_catalog(*catalog); !valid) return valid.error();
  return catalog;
}

}  // namespace mvd
