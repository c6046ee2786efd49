#include "orchestrator/front_neighbours.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/message_catalog.hpp"
#include "records/json/writer.hpp"
#include "hardware/placement_store.hpp"
#include "models/role_context_table.hpp"

namespace mvd::front {

std::optional<std::uint32_t> active_context(std::string_view model) {
  auto size = active_context_for_model(model);
  if (size && *size >= 512) return size;
  return std::nullopt;
}

std::uint32_t instance_context(std::string_view model) { return instance_context_tokens(model); }

std::optional<std::uint32_t> multi_gpu_placement_context(std::string_view model) {
  if (auto placement = saved_multi_gpu_placement(model)) return placement->context_tokens;
  return std::nullopt;
}

namespace {

std::size_t utf8_chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::uint32_t estimate(std::string_view text) {
  return static_cast<std::uint32_t>(std::max<std::size_t>(1, utf8_chars(text) / 4));
}

std::string_view mode_name(InteractionMode mode) { return interaction_mode_label(mode); }

}  // namespace

Result<Prompt> build_prompt(const PromptInput& input) {
  Prompt out;
  out.window = input.window;
  std::string& s = out.system_prompt;
  s += "Tu es l'assistant Front de Mirvalde. Tu réponds en français.\n";
  s += "Mode: ";
  s += mode_name(input.mode);
  s += "\nWorkspace: ";
  s += input.workspace ? std::string(*input.workspace) : std::string("aucun");
  s += "\nModèle de code cible: ";
  s += input.coding_model;
  s += "\nEffort de réponse configuré: ";
  s += input.front_effort;
  s += "\nAgent de code configuré: ";
  s += input.agent_name;
  s += "\nGarde-fou configuré: ";
  s += input.guardrail_provider;
  s += "\nÉtat de l'application (JSON):\n";
  s += input.app_state ? json::to_compact(*input.app_state) : std::string("{}");
  if (!input.pinned_context.empty()) {
    s += "\nContexte épinglé:\n";
    s += input.pinned_context;
  }
  if (!input.compacted_context.empty()) {
    s += "\nMémoire compactée:\n";
    s += input.compacted_context;
  }
  s += "\nRéponds par un seul objet JSON {\"route\", \"reply\", \"task_drafts\"}; route est l'une de "
       "DIRECT_REPLY, APP_STATE_QUERY, WORKSPACE_QUERY, WEB_QUERY, VISION_QUERY, CLARIFICATION, TASK.";
  std::uint64_t total = estimate(s);
  out.messages.push_back(OllamaMessage{"system", s, std::nullopt, std::nullopt, std::nullopt});
  if (input.messages)
    for (const auto& m : *input.messages) {
      total += estimate(m.content);
      out.messages.push_back(OllamaMessage{m.role, m.content, std::nullopt, std::nullopt, std::nullopt});
    }
  if (input.window < 512 || total + 1024 > input.window) return Error(i18n_translate("context.too_large"));
  out.estimated_tokens = static_cast<std::uint32_t>(total);
  return out;
}

namespace {

std::uint64_t count_at(const json::Value& answer, std::string_view object, std::string_view key) {
  const json::Value* holder = object.empty() ? &answer : answer.get(object);
  const json::Value* value = holder && holder->is_object() ? holder->get(key) : nullptr;
  if (!value || !value->is_number() || !value->as_number().is_u64()) return 0;
  return value->as_number().u64();
}

}  // namespace

FrontContextUsage context_usage(const json::Value& answer, std::uint32_t window, std::string_view system_prompt,
                                const json::Value& app_state, const std::vector<FrontConversationMessage>& messages,
                                std::size_t image_count, std::string_view compacted_context,
                                std::string_view pinned_context) {
  FrontContextUsage usage;
  usage.context_limit = window;
  std::uint64_t prompt = answer.is_object() ? count_at(answer, "", "prompt_eval_count") : 0;
  std::uint64_t completion = answer.is_object() ? count_at(answer, "", "eval_count") : 0;
  if (prompt == 0 && answer.is_object()) {
    prompt = count_at(answer, "usage", "prompt_tokens");
    completion = count_at(answer, "usage", "completion_tokens");
  }
  usage.measured = prompt > 0;
  std::uint64_t conversation = 0;
  for (const auto& m : messages) conversation += (utf8_chars(m.content) + 3) / 4;
  const std::uint64_t app = (utf8_chars(json::to_compact(app_state)) + 3) / 4;
  const std::uint64_t system = (utf8_chars(system_prompt) + 3) / 4;
  const std::uint64_t pinned = (utf8_chars(pinned_context) + 3) / 4;
  const std::uint64_t memory = (utf8_chars(compacted_context) + 3) / 4;
  const std::uint64_t images = image_count * 256;
  if (!usage.measured) prompt = system + conversation + images;
  usage.prompt_tokens = prompt;
  usage.completion_tokens = completion;
  usage.used_tokens = prompt + completion;
  usage.percent = context_usage_percent(usage.used_tokens, window);
  auto add = [&](std::string key, std::string label, std::uint64_t tokens) {
    if (tokens > 0) usage.parts.push_back(ContextUsagePart{std::move(key), std::move(label), tokens});
  };
  add("system", "System prompt", system > app + pinned + memory ? system - app - pinned - memory : 0);
  add("app", "App state & rules", app);
  add("pinned", "Pinned context", pinned);
  add("memory", "Compacted memory", memory);
  add("conversation", "Conversation", conversation);
  add("images", "Images & dynamic context", images);
  return usage;
}

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

Result<std::string> load_image(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return Error("Image inaccessible.");
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty() || bytes.size() > 8388608) return Error("Image trop volumineuse ou vide.");
  if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "png:" + base64(bytes);
  if (bytes.rfind("\xFF\xD8\xFF", 0) == 0) return "jpeg:" + base64(bytes);
  return Error("Image non acceptée. Utilise un fichier PNG ou JPEG.");
}

}  // namespace mvd::front
