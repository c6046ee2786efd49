/*
 * Finds how many context tokens a model may be given on the runtime that serves it, and where that
 * number came from. role_model_window is the entry: it makes the checks that need no server, then
 * takes the Ollama path (a configured size, or one computed from the model's shape and the
 * machine's memory) or the endpoint path (a size the server announces, else a configured one, else
 * a refusal). Answers are kept for the life of the process in two tables under one mutex, which is
 * released while a request runs. A successful result is also recorded as the model's active
 * context.
 */
#include "runtime/clients/model_window.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "app/message_catalog.hpp"
#include "app/privacy.hpp"
#include "app/refusal_codes.hpp"
#include "app/task_control.hpp"
#include "hardware/machine_profile.hpp"
#include "models/context/role_context_table.hpp"
#include "records/unicode_space.hpp"
#include "runtime/clients/openai_client.hpp"
#include "runtime/clients/role_chat.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/openai_endpoint.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/runtime_settings.hpp"

namespace mvd {
namespace {

// The windows the program chooses by itself, up to the built-in front
// model's own default.
constexpr std::array<std::uint32_t, 4> kChosenSteps{4096, 8192, 16384, 32768};
// Used when the model's facts do not give a cache size per token, so nothing can be computed from
// memory.
constexpr std::uint32_t kUnknownShapeWindow = 8192;
// /api/show, /props and /v1/models answer at once or not at all.
constexpr std::chrono::seconds kWindowReadTimeout{8};

// Accepts only a whole number from kMinContextTokens up to the 32-bit maximum. Anything else, a
// null pointer included, counts as absent, which lets callers go on to the next key.
std::optional<std::uint32_t> size_of(const json::Value* v) {
  if (!v || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
  const std::uint64_t n = v->as_number().u64();
  if (n < kMinContextTokens || n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Zero stands for missing or unusable, and the callers treat it as "not known".
std::uint64_t count_of(const json::Value* v) {
  return v && v->is_number() && v->as_number().is_u64() ? v->as_number().u64() : 0;
}

// Some architectures give one head count per layer: the largest counts.
std::uint64_t largest_count(const json::Value* v) {
  // For [0, 8, 8] this gives 8; an empty list gives 0. Taking the largest can only overstate the
  // cache, which leads to a smaller window and not to one that does not fit.
  if (v && v->is_array()) {
    std::uint64_t most = 0;
    for (const json::Value& item : v->as_array()) most = std::max(most, count_of(&item));
    return most;
  }
  return count_of(v);
}

// Saturates instead of wrapping: 4294967297 becomes 4294967295, where a bare cast would give 1.
std::uint32_t clamp32(std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFull)); }

// Bits per weight of Ollama's quantization levels, by their prefix; 16 (as
// unquantized) for one it does not name.
double bits_of_level(std::string_view level) {
  // No prefix here begins another, so the order of the entries does not matter; a new entry that
  // breaks this must stand before the shorter one. "Q4_K_M" matches "Q4" and gives 4.85, while
  // "IQ4_XS" matches only "IQ4".
  static constexpr std::pair<std::string_view, double> kLevels[] = {
      {"IQ1", 1.8}, {"IQ2", 2.4}, {"IQ3", 3.4}, {"IQ4", 4.5}, {"Q2", 2.6},    {"Q3", 3.9},  {"Q4", 4.85},
      {"Q5", 5.7},  {"Q6", 6.6},  {"Q8", 8.5},  {"MXFP4", 4.25}, {"BF16", 16.0}, {"F16", 16.0}, {"F32", 32.0}};
  for (const auto& [prefix, bits] : kLevels)
    if (level.starts_with(prefix)) return bits;
  return 16.0;
}

// "4.0B", "770M", "1.5T": a parameter count as Ollama's details write it.
std::uint64_t parameters_of_size(std::string_view text) {
  // back() on an empty view is undefined, so this test must stay first.
  if (text.empty()) return 0;
  double scale = 1.0;
  switch (text.back()) {
    case 'K': scale = 1e3; break;
    case 'M': scale = 1e6; break;
    case 'B': scale = 1e9; break;
    case 'T': scale = 1e12; break;
    default: return 0;
  }
  // from_chars, not strtod: "4.0" reads the same under every locale.
  const std::string_view number = text.substr(0, text.size() - 1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole text before the suffix must be a number, so "4.0xB" gives 0. from_chars also accepts
  // "inf" and "nan", which is why finiteness is tested. "770M" passes and gives 770 * 1e6 =
  // 770000000.
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value) || value <= 0) return 0;
  return static_cast<std::uint64_t>(value * scale);
}

// --- what was read, for the process ------------------------------------------------

std::mutex g_windows_mutex;
// Ollama's facts by model name; the endpoints' figures by base URL and
// model (0: the server answered and gave none).
std::map<std::string, OllamaModelFacts>& ollama_facts_table() {
  // Allocated once and never destroyed, so a thread still running at exit cannot meet a destroyed
  // table. Callers must hold g_windows_mutex for as long as they use the reference or an iterator
  // into it.
  static auto* table = new std::map<std::string, OllamaModelFacts>();
  return *table;
}
std::map<std::pair<std::string, std::string>, std::uint32_t>& endpoint_table() {
  static auto* table = new std::map<std::pair<std::string, std::string>, std::uint32_t>();
  return *table;
}

// The endpoint's figure for the model, asked once: /props first (a
// llama-server), then the model list. None when the server gives none; a
// server that cannot be reached is asked again next time.
Result<std::optional<std::uint32_t>> endpoint_window(const OpenAiEndpoint& endpoint, TaskControl* control) {
  const std::pair<std::string, std::string> key{endpoint.base_url, endpoint.model};
  {
    // The lock covers the lookup only, so a slow server does not block other models. Two threads
    // may therefore both miss and both ask; the later one overwrites the entry.
    std::lock_guard lock(g_windows_mutex);
    if (auto it = endpoint_table().find(key); it != endpoint_table().end())
      return it->second ? std::optional<std::uint32_t>(it->second) : std::nullopt;
  }
  const net::HttpHeaders headers = openai_auth_headers(endpoint);
  // Reached: the server answered, whatever its status (a server without
  // /props answers 404). One that is not reached is asked again next time.
  bool reached = false;
  const auto ask = [&](const std::string& url, std::string_view label) {
    ExchangeFailure how = ExchangeFailure::answered;
    auto answer = runtime_json_request(kWindowReadTimeout, url, "GET", headers, label, nullptr, control, &how);
    // Any failure that is not silent counts as an answer, except one whose message is
    // kModelNoProgress: that server is treated as not reached.
    if (answer.ok() || (how != ExchangeFailure::silent && answer.message() != kModelNoProgress)) reached = true;
    return answer;
  };
  std::optional<std::uint32_t> found;
  auto props = ask(openai_props_url(endpoint), "openai-compatible /props");
  // Tested before the answer is used, here and after the second request, so that a request cut
  // short by the user is not stored as "gave none".
  if (control && control->cancelled()) return Error(std::string(kCancelledText));
  if (props.ok()) found = window_from_props(*props);
  if (!found) {
    auto models = ask(openai_models_url(endpoint), "openai-compatible /v1/models");
    if (control && control->cancelled()) return Error(std::string(kCancelledText));
    if (models.ok()) found = window_from_models(*models, endpoint.model);
    else if (!reached) return Error(redact_endpoint_key(endpoint, models.message()));
  }
  std::lock_guard lock(g_windows_mutex);
  // A missing figure is stored as 0, which the lookup above turns back into none without asking
  // again.
  endpoint_table()[key] = found.value_or(0);
  return found;
}

Result<ModelWindow> ollama_window(const std::string& model, TaskControl* control) {
  // A server that cannot tell leaves the size unbounded by the model: the
  // chat itself then says what is wrong with the server or the model.
  auto read = ollama_model_facts(model, control);
  // A cancelled read also fails, and would otherwise pass for a model without facts and yield a
  // window.
  if (control && control->cancelled()) return Error(std::string(kCancelledText));
  const OllamaModelFacts facts = read.ok() ? *read : OllamaModelFacts{};
  ModelWindow window;
  if (const auto configured = configured_context_for_model(model)) {
    window = {*configured, WindowSource::configured};
    // The cap comes before the floor, so kOllamaSmallestWindow wins even over a trained context or
    // a configured size below it.
    if (facts.trained_context > 0) window.tokens = std::min(window.tokens, facts.trained_context);
    window.tokens = std::max(window.tokens, kOllamaSmallestWindow);
  } else {
    window = {ollama_chosen_window(facts, ollama_memory_room()), WindowSource::chosen};
  }
  return window;
}

Result<ModelWindow> endpoint_model_window(const RuntimeStore& view, const std::string& model, TaskControl* control) {
  TRY(openai_compatible_endpoint_config(view.base_url, view.api_key));
  const OpenAiEndpoint endpoint =
      TRY(runtime_configuration_error(openai_compatible_chat_endpoint(view.base_url, model, view.api_key)));
  // What the server announces goes before the configured size, which is used only when the server
  // gives none. An error here, such as an unreachable server or a cancellation, returns at once
  // without trying the configured size.
  const auto announced = TRY(endpoint_window(endpoint, control));
  if (announced) return ModelWindow{*announced, WindowSource::announced};
  if (const auto configured = configured_context_for_model(model)) return ModelWindow{*configured, WindowSource::configured};
  return Error(i18n_translate("context.window_unmeasured"), std::string(refusal::kWindowUnknown));
}

}  // namespace

Result<OllamaModelFacts> ollama_model_facts(std::string_view model, TaskControl* control) {
  // The trimmed name is both the table key and the name sent, so spaces around a name do not cause
  // a second request.
  const std::string name(trim_white_space(model));
  {
    std::lock_guard lock(g_windows_mutex);
    if (auto it = ollama_facts_table().find(name); it != ollama_facts_table().end()) return it->second;
  }
  const json::Value body(json::Object{{"model", name}});
  // A failed request returns here, before anything is stored, so the next call asks again. An
  // answer without usable model_info is stored as empty facts and is not asked for again.
  const json::Value answer = TRY(runtime_json_request(kWindowReadTimeout, std::string(kOllamaBase) + "/api/show", "POST",
                                                      {}, "Ollama /api/show", &body, control));
  const OllamaModelFacts facts = ollama_facts_from_show(answer).value_or(OllamaModelFacts{});
  std::lock_guard lock(g_windows_mutex);
  ollama_facts_table()[name] = facts;
  return facts;
}

std::string_view window_source_name(WindowSource source) {
  switch (source) {
    case WindowSource::announced: return "announced";
    case WindowSource::configured: return "configured";
    case WindowSource::chosen: return "chosen";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new source is not handled.
  return "announced";
}

std::optional<OllamaModelFacts> ollama_facts_from_show(const json::Value& answer) {
  const json::Value* info = answer.is_object() ? answer.get("model_info") : nullptr;
  if (!info || !info->is_object()) return std::nullopt;
  OllamaModelFacts facts;
  const std::string* arch = info->get_string("general.architecture");
  // The shape keys are named after the architecture: with "llama" the context is read from
  // "llama.context_length". Without an architecture the shape fields keep their defaults.
  const std::string prefix = arch ? *arch + "." : std::string();
  const auto at = [&](std::string_view key) { return info->get(prefix + std::string(key)); };
  if (arch) {
    facts.trained_context = size_of(at("context_length")).value_or(0);
    facts.block_count = clamp32(count_of(at("block_count")));
    const std::uint64_t heads = largest_count(at("attention.head_count"));
    const std::uint64_t kv = largest_count(at("attention.head_count_kv"));
    facts.kv_heads = clamp32(kv ? kv : heads);
    const std::uint64_t width = count_of(at("embedding_length"));
    // Stands in for a missing key length: a width of 4096 over 32 heads gives 128. The test on
    // heads avoids a division by zero. A missing value length then takes the key length, and a
    // missing key/value head count takes the full head count.
    const std::uint64_t head_width = heads ? width / heads : 0;
    const std::uint64_t key = count_of(at("attention.key_length"));
    const std::uint64_t value = count_of(at("attention.value_length"));
    facts.key_length = clamp32(key ? key : head_width);
    facts.value_length = clamp32(value ? value : facts.key_length);
  }
  facts.parameter_count = count_of(info->get("general.parameter_count"));
  const json::Value* details = answer.get("details");
  const std::string* size = details && details->is_object() ? details->get_string("parameter_size") : nullptr;
  // The text in the details is rounded, so it serves only when the exact count is missing.
  if (facts.parameter_count == 0 && size) facts.parameter_count = parameters_of_size(*size);
  const std::string* level = details && details->is_object() ? details->get_string("quantization_level") : nullptr;
  facts.bits_per_weight = bits_of_level(level ? std::string_view(*level) : std::string_view());
  return facts;
}

std::uint32_t ollama_chosen_window(const OllamaModelFacts& facts, std::uint64_t memory_bytes) {
  std::uint32_t window = kUnknownShapeWindow;
  // Bytes of cache one token costs: a key and a value vector for each key/value head of each
  // block, at two bytes an element. 32 blocks, 8 heads and lengths of 128 and 128 give 32 * 8 *
  // 256 * 2 = 131072. The 64-bit casts keep the sums and products out of 32-bit arithmetic.
  const std::uint64_t per_token =
      std::uint64_t{facts.block_count} * facts.kv_heads * (std::uint64_t{facts.key_length} + facts.value_length) * 2;
  if (per_token > 0) {
    const auto weights =
        static_cast<std::uint64_t>(static_cast<double>(facts.parameter_count) * facts.bits_per_weight / 8.0);
    // Half of what the weights leave goes to the cache. The comparison prevents an unsigned wrap
    // when the weights exceed the memory; the cache is then 0 and the smallest step is kept. With
    // 12884901888 bytes, 8e9 parameters at 4.85 bits take 4850000000, leaving 4017450944 for the
    // cache; at 131072 a token, 30650 tokens fit and the step is 16384.
    const std::uint64_t cache = memory_bytes > weights ? (memory_bytes - weights) / 2 : 0;
    const std::uint64_t fits = cache / per_token;
    window = kChosenSteps.front();
    // The steps must stay in ascending order, because the last one that fits is kept.
    for (const std::uint32_t step : kChosenSteps)
      if (step <= fits) window = step;
  }
  // Applies to the default for an unknown shape too: a model trained on fewer tokens gets its own
  // limit, though not less than kOllamaSmallestWindow.
  if (facts.trained_context > 0 && facts.trained_context < window)
    window = std::max(facts.trained_context, kOllamaSmallestWindow);
  return window;
}

std::uint64_t ollama_memory_room() {
  // Measured on the first call and kept for the process; initialisation of a local static is
  // thread-safe, so concurrent first callers wait for one measurement.
  static const std::uint64_t room = [] {
    MachineProfile machine = detect_machine_profile();
    if (drm_card_of_vendor("nvidia")) machine = with_nvidia_smi_figures(std::move(machine));
    std::uint64_t vram = 0;
    // Takes the largest single adapter, not the sum: cards of 8 and 12 GB count as 12. System
    // memory is used only when no adapter reports dedicated memory.
    for (const DxgiAdapter& adapter : machine.adapters) vram = std::max(vram, adapter.dedicated_vram_bytes.value_or(0));
    return vram > 0 ? vram : machine.total_ram_bytes;
  }();
  return room;
}

std::optional<std::uint32_t> window_from_props(const json::Value& props) {
  if (!props.is_object()) return std::nullopt;
  // The nested figure is preferred. If it is missing or out of range, the top-level n_ctx is
  // tried.
  if (const json::Value* settings = props.get("default_generation_settings"); settings && settings->is_object())
    if (auto n = size_of(settings->get("n_ctx"))) return n;
  return size_of(props.get("n_ctx"));
}

std::optional<std::uint32_t> window_from_models(const json::Value& models, std::string_view model) {
  const json::Value* data = models.is_object() ? models.get("data") : nullptr;
  if (!data || !data->is_array()) return std::nullopt;
  const std::string_view wanted = trim_white_space(model);
  for (const json::Value& entry : data->as_array()) {
    const std::string* id = entry.is_object() ? entry.get_string("id") : nullptr;
    // Both sides are compared trimmed, and the first entry that matches settles the result, even
    // when it holds no usable size.
    if (!id || trim_white_space(*id) != wanted) continue;
    // These keys are tried in order, then meta.n_ctx. max_context_length comes last, so a server
    // that also gives the length it has loaded is taken at that smaller figure.
    for (std::string_view key : {"loaded_context_length", "max_model_len", "context_length"})
      if (auto n = size_of(entry.get(key))) return n;
    if (const json::Value* meta = entry.get("meta"); meta && meta->is_object())
      if (auto n = size_of(meta->get("n_ctx"))) return n;
    return size_of(entry.get("max_context_length"));
  }
  return std::nullopt;
}

std::string openai_props_url(const OpenAiEndpoint& endpoint) {
  std::string_view base = endpoint.base_url;
  // Here /props sits beside /v1, not under it: a base ending in "/v1" loses those three characters
  // before "/props" is added.
  if (base.ends_with("/v1")) base.remove_suffix(3);
  return std::string(base) + "/props";
}

Result<ModelWindow> role_model_window(const RuntimeStore& view, std::string_view model, TaskControl* control) {
  const std::string name(trim_white_space(model));
  if (name.empty()) return Error(i18n_translate("context.window_unmeasured"), std::string(refusal::kWindowUnknown));
  if (control && control->cancelled()) return Error(std::string(kCancelledText));
  // Must stay ahead of both paths below, since each of them may contact a server.
  TRY(privacy_check_runtime(view.runtime_id, view.base_url));
  // This refusal stands when the runtime is neither of the two handled below.
  Result<ModelWindow> window = Error(i18n_translate("context.window_unmeasured"), std::string(refusal::kWindowUnknown));
  if (view.runtime_id == kOllamaRuntimeId) window = ollama_window(name, control);
  else if (view.runtime_id == kOpenAiRuntimeId) window = endpoint_model_window(view, name, control);
  if (!window.ok()) {
    // The text may quote the key, so it is rebuilt redacted, with the code kept for callers that
    // decide on it.
    if (view.runtime_id == kOpenAiRuntimeId) return Error(redact_api_key(view, window.message()), window.error().code);
    return window;
  }
  // The size the turns now send: the gauge, the compaction and the
  // agent's output budget count against it.
  record_active_context(name, window->tokens);
  return window;
}

// Empties both tables, but the figure held by ollama_memory_room stays for the process.
void clear_model_windows_for_tests() {
  std::lock_guard lock(g_windows_mutex);
  ollama_facts_table().clear();
  endpoint_table().clear();
}

}  // namespace mvd
