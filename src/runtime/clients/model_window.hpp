// The context window of a role's model on the runtimes whose server the
// program does not start itself, so that the turn, the context gauge, the
// compaction and the output budget all count against the size the model is
// really served with:
//   - Ollama: the program sets the window itself (it sends "num_ctx"): the
//     size the user configured for the model, else one chosen for this
//     machine from the model's size and shape (POST /api/show), never
//     above the model's trained context;
//   - an OpenAI-compatible endpoint: the server's own figure (a
//     llama-server's GET /props, else the model's entry of GET /v1/models),
//     read once per endpoint and model; else the size the user configured.
// The window found is recorded as the model's active context. Only when no
// figure exists is there a refusal, with its reason code. Blocking (network
// reads bounded by short time-outs), stopped through the task's control.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd {

class TaskControl;
struct RuntimeStore;
struct OpenAiEndpoint;

// The smallest window Ollama is sent.
inline constexpr std::uint32_t kOllamaSmallestWindow = 4096;

// Where a window comes from: the server says it, the user configured it,
// or the program chose it (Ollama without a configured size).
enum class WindowSource : std::uint8_t { announced, configured, chosen };
// "announced", "configured", "chosen": the words the page decides on.
std::string_view window_source_name(WindowSource source);

struct ModelWindow {
  std::uint32_t tokens = 0;
  WindowSource source = WindowSource::announced;
  friend bool operator==(const ModelWindow&, const ModelWindow&) = default;
};

// What Ollama's /api/show tells of a model's size and shape; 0 where it
// says nothing.
struct OllamaModelFacts {
  std::uint32_t trained_context = 0;  // "<architecture>.context_length"
  std::uint32_t block_count = 0;
  std::uint32_t kv_heads = 0;
  std::uint32_t key_length = 0;    // per head
  std::uint32_t value_length = 0;  // per head
  std::uint64_t parameter_count = 0;
  double bits_per_weight = 0.0;  // from the quantization level
  friend bool operator==(const OllamaModelFacts&, const OllamaModelFacts&) = default;
};

// The answer of POST /api/show, read; an answer without "model_info" gives
// nothing.
std::optional<OllamaModelFacts> ollama_facts_from_show(const json::Value& answer);
// The local Ollama server's facts on a model, asked once per model name
// for the process (a failure is asked again next time).
Result<OllamaModelFacts> ollama_model_facts(std::string_view model, TaskControl* control);

// Ollama's window for a model when the user configured none: the cache of
// its keys and values (f16) gets half of what `memory_bytes` leaves beside
// its weights, as the largest of 4,096, 8,192, 16,384 and 32,768 tokens
// that fits (4,096 when none does), never above the trained context (but
// never below 4,096, the smallest window Ollama is sent). 8,192 when the
// shape is unknown.
std::uint32_t ollama_chosen_window(const OllamaModelFacts& facts, std::uint64_t memory_bytes);

// The memory Ollama loads a model into on this machine: the largest GPU's
// own memory when a GPU tells it, else the machine's RAM.
std::uint64_t ollama_memory_room();

// The server's figure for `model` in a llama-server's /props
// ("default_generation_settings"."n_ctx", or "n_ctx"), and in a /v1/models
// answer (the entry of that id: "loaded_context_length", "max_model_len",
// "context_length", "meta"."n_ctx", "max_context_length", the first that
// holds a size of 512 or more).
std::optional<std::uint32_t> window_from_props(const json::Value& props);
std::optional<std::uint32_t> window_from_models(const json::Value& models, std::string_view model);

// The URL of the endpoint's /props: its base URL without a trailing "/v1",
// then "/props" (same scheme, host and port as the chats).
std::string openai_props_url(const OpenAiEndpoint& endpoint);

// The window of `model` on the runtime of `view` (a store resolved for the
// role): Ollama and OpenAI-compatible endpoints only; the managed runtime's
// windows are the launcher's. Fails with the text of
// "context.window_unmeasured" and the code refusal::kWindowUnknown when no
// figure exists, with the client's text when Ollama cannot be asked, and
// with "cancelled".
Result<ModelWindow> role_model_window(const RuntimeStore& view, std::string_view model, TaskControl* control);

// Forgets what the endpoints said (tests sharing one process).
void clear_model_windows_for_tests();

}  // namespace mvd
