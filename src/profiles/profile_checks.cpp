/*
 * Builds the default profile and brings a submitted one into a bounded, regular form.
 * validate_profile works on its own copy: it first refuses missing essentials, then cleans texts,
 * lists, context sizes, effort levels, guardrail and resources in turn. Past the refusals, a bad
 * value is repaired by clamping, dropping or a fallback and gives no error. The helpers change
 * their argument in place and share no state beyond the constants.
 */
#include "profiles/profile_checks.hpp"

#include <algorithm>

#include "app/trace_log.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd::profile {
namespace {

constexpr std::uint32_t kContextMin = 4096;
constexpr std::uint32_t kContextMax = 1048576;
constexpr std::uint32_t kContextFirstChoice = 32768;
constexpr std::uint64_t kRamCeilingMin = 134217728;   // 128 MiB
constexpr std::uint64_t kRamCeilingMax = 1073741824;  // 1 GiB
// The array size is part of retain_allowed_words' signature, so adding a level means changing that
// too.
constexpr std::array<std::string_view, 4> kEfforts = {"auto", "low", "medium", "high"};

void clean_profile_text(std::string& text, std::size_t chars) { text = truncate_chars(trim_unicode_space(text), chars); }

// std::unique drops only neighbouring repeats, hence the sort before it.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The cut to `entries` comes first, so blank entries still count towards it.
void clean_profile_list(std::vector<std::string>& list, std::size_t entries, std::size_t chars) {
  if (list.size() > entries) list.resize(entries);
  list = clean_string_list(std::move(list), chars);
  // Comes after cleaning because trimming and cutting can make entries equal: " review" and
  // "review" become one.
  sort_unique(list);
}

// The maximum is settled first, since the choices and the recommended size are both bounded by it.
// The recommended size need not be one of the choices.
void normalize_context_profile(ContextProfile& c) {
  c.max = std::clamp(c.max, kContextMin, kContextMax);
  std::vector<std::uint32_t> kept;
  for (std::uint32_t v : c.choices)
    if (v >= kContextMin && v <= c.max) kept.push_back(v);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  // No choice survived. A maximum of 100000 gives {32768, 100000}; a maximum of 4096 gives {4096}
  // alone, as the first choice is cut to the maximum and not added twice.
  if (kept.empty()) {
    kept.push_back(std::min(c.max, kContextFirstChoice));
    if (kept.front() != c.max) kept.push_back(c.max);
  }
  c.choices = std::move(kept);
  c.recommended = std::clamp(c.recommended, kContextMin, c.max);
}

// Lower-casing precedes the merge so that "High" next to "high" becomes one entry. The supported
// flag is left as submitted.
void normalize_effort_profile(EffortProfile& e) {
  auto choices = lowercase_strings(retain_allowed_words(std::move(e.choices), kEfforts));
  // Only neighbours are merged: low, high, low stays as it is.
  choices.erase(std::unique(choices.begin(), choices.end()), choices.end());
  // Keeps the list non-empty, which the front() fallback below needs. Choices {low, high} with
  // default "medium" end with default "low".
  if (choices.empty()) choices.emplace_back("auto");
  e.choices = std::move(choices);
  e.default_effort = platform::ascii_lower(e.default_effort);
  if (std::find(e.choices.begin(), e.choices.end(), e.default_effort) == e.choices.end())
    e.default_effort = e.choices.front();
}

// The mode decides fail_closed, whatever was submitted, and also the provider label except in
// external mode.
void normalize_guardrail_profile(GuardrailProfile& g) {
  std::string mode = platform::ascii_lower(g.mode);
  // An unknown mode becomes standard, so a misspelt one cannot turn fail_closed off. The text is
  // not trimmed: " off" is unknown.
  if (mode != "standard" && mode != "external" && mode != "basic" && mode != "off") mode = "standard";
  g.mode = mode;
  if (mode == "off") {
    g.provider = "Disabled";
    g.fail_closed = false;
  } else if (mode == "basic") {
    g.provider = "MVD Basic";
    g.fail_closed = true;
  } else if (mode == "standard") {
    g.provider = "MVD Standard";
    g.fail_closed = true;
  } else {
    if (is_blank(g.provider)) g.provider = "External / Custom";
    g.fail_closed = true;
  }
}

// Returns the lower-cased value when it is known, otherwise the fallback; "AUTO" gives "auto".
// White space is not trimmed before comparing.
std::string lower_or(std::string_view value, std::initializer_list<std::string_view> known, std::string_view fallback) {
  std::string lower = platform::ascii_lower(value);
  for (std::string_view k : known)
    if (lower == k) return lower;
  return std::string(fallback);
}

// Positional, in the declared order of ModelCapabilities; tools, multitask and structured_output
// are on for both roles.
ModelCapabilities caps(bool chat, bool coding, bool vision) { return {chat, coding, vision, true, true, true}; }

ContextProfile default_context(std::uint32_t recommended) {
  return {262144, recommended, {32768, 65536, 131072, 196608, 262144}};
}

EffortProfile default_effort(std::string level) { return {true, {"auto", "low", "medium", "high"}, std::move(level)}; }

}  // namespace

std::vector<std::string> retain_allowed_words(std::vector<std::string> list,
                                              const std::array<std::string_view, 4>& words) {
  std::erase_if(list, [&](const std::string& entry) {
    const std::string lower = platform::ascii_lower(entry);
    return std::find(words.begin(), words.end(), lower) == words.end();
  });
  return list;
}

std::vector<std::string> lowercase_strings(std::vector<std::string> list) {
  for (auto& entry : list) entry = platform::ascii_lower(entry);
  return list;
}

std::vector<std::string> clean_string_list(std::vector<std::string> list, std::size_t chars) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto& entry : list) {
    std::string cleaned = truncate_chars(trim_unicode_space(entry), chars);
    // Tested after trimming, so entries of white space alone are dropped as well.
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

// The aggregates below are positional, so reordering a record's members would silently shift
// values of the same type. Roles and agent modes are not sorted here; validate_profile sorts them,
// so its copy of this profile compares unequal to the original.
MvdProfile default_profile() {
  MvdProfile p;
  p.schema_version = "1.0";
  p.id = "local-universal";
  p.name = "Local Universal";
  p.description =
      "Profil générique Mirvalde. Les capacités détectées sur la machine ont priorité sur les valeurs par défaut du "
      "profil.";
  p.front = {"mvd-local-gguf", "", {"front", "vision", "routing", "summary"}, caps(true, false, true),
             default_context(32768), default_effort("medium")};
  p.coding = {"mvd-local-gguf", "", {"coding", "review"}, caps(true, true, false), default_context(131072),
              default_effort("high")};
  p.agent = {"forgecode", "ForgeCode", {true, true, true, true, true}, {"agent", "plan", "debug", "multitask"}};
  p.guardrail = {"standard", "MVD Standard", std::nullopt, true};
  p.modes = {true, true, true, true, true};
  p.resources = {"auto", true, true, "user_setting", kRamCeilingMax};
  return p;
}

Result<MvdProfile> validate_profile(MvdProfile p) {
  // The version is compared trimmed, so " 1.0 " passes and is stored as "1.0" further down. This
  // view looks into p.schema_version and must not be read once that text is rewritten.
  const std::string_view version = trim_unicode_space(p.schema_version);
  if (version.empty()) return fail("schema_version manquant");
  if (version != "1.0") return fail("schema_version non supporté: " + std::string(version) + " (supporté: 1.0)");
  if (is_blank(p.id) || is_blank(p.name)) return fail("Le profil doit avoir un id et un nom");
  if (is_blank(p.front.provider) || is_blank(p.coding.provider)) return fail("Les providers Front/Coding sont obligatoires");
  if (is_blank(p.agent.provider)) return fail("Le provider Agent est obligatoire");

  clean_profile_text(p.schema_version, 32);
  clean_profile_text(p.id, 128);
  clean_profile_text(p.name, 160);
  clean_profile_text(p.description, 4096);
  clean_profile_text(p.front.provider, 128);
  clean_profile_text(p.front.preferred_model, 256);
  clean_profile_text(p.coding.provider, 128);
  clean_profile_text(p.coding.preferred_model, 256);
  clean_profile_text(p.agent.provider, 128);
  clean_profile_text(p.agent.name, 160);
  clean_profile_text(p.guardrail.provider, 160);
  if (p.guardrail.executable_or_endpoint) {
    clean_profile_text(*p.guardrail.executable_or_endpoint, 2048);
    // An endpoint that cleans to nothing becomes none, so later readers have one empty case
    // instead of two.
    if (p.guardrail.executable_or_endpoint->empty()) p.guardrail.executable_or_endpoint.reset();
  }

  clean_profile_list(p.front.roles, 32, 96);
  clean_profile_list(p.coding.roles, 32, 96);
  clean_profile_list(p.agent.supported_modes, 16, 64);
  p.agent.supported_modes = lowercase_strings(std::move(p.agent.supported_modes));
  // Lower-casing can break the order and create repeats: {"Plan", "agent", "plan"} is already
  // sorted by bytes, becomes {"plan", "agent", "plan"}, and ends as {"agent", "plan"}. Roles keep
  // their case and need no second pass.
  sort_unique(p.agent.supported_modes);

  normalize_context_profile(p.front.context);
  normalize_context_profile(p.coding.context);
  normalize_effort_profile(p.front.effort);
  normalize_effort_profile(p.coding.effort);
  normalize_guardrail_profile(p.guardrail);

  // A ceiling of 0 is raised to 128 MiB; it does not mean unlimited.
  p.resources.app_ram_ceiling_bytes = std::clamp(p.resources.app_ram_ceiling_bytes, kRamCeilingMin, kRamCeilingMax);
  p.resources.lifecycle = lower_or(p.resources.lifecycle, {"keep_front", "min_memory", "auto"}, "auto");
  p.resources.pagefile_policy = lower_or(p.resources.pagefile_policy, {"allow", "exclude", "user_setting"}, "user_setting");
  return p;
}

}  // namespace mvd::profile
