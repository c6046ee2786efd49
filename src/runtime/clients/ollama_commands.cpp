/*
 * Hands the page's Ollama commands to the Ollama client: the lists and the unload pass its result
 * straight through, while a chat is built into a request here and its answer cut down to plain
 * text.
 */
#include "runtime/clients/ollama_commands.hpp"

#include "ipc/command_registry.hpp"
#include "runtime/ollama_client.hpp"

namespace mvd {

Result<std::string> ollama_chat_command(const std::string& model, const std::vector<OllamaMessage>& messages,
                                             std::uint32_t num_ctx) {
  RuntimeChatRequest request;
  request.model = model;
  request.messages = messages;
  request.num_ctx = num_ctx;
  // Request fields not set above, such as the tools and the output limit, keep their defaults.
  auto answer = ollama_chat_send(request);
  if (!answer.ok()) return Error(answer.message());
  const json::Value* message = answer->get("message");
  // The test below is on the pointer, so a present but empty content still counts as a reply.
  const std::string* content = message && message->is_object() ? message->get_string("content") : nullptr;
  if (!content) return Error("Réponse Ollama sans message.content");
  return *content;
}

void bind_ollama_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  using ipc::arg;
  registry.bind_blocking("ollama_models", run_time, [] { return ollama_list_models(); });
  registry.bind_blocking("ollama_ps", run_time, [] { return ollama_running_models(); });
  registry.bind_blocking(
      "ollama_unload", run_time, [](std::string model) { return ollama_unload_model(model); },
      arg<std::string>("model"));
  registry.bind_blocking(
      "ollama_chat", run_time,
      [](std::string model, std::vector<OllamaMessage> messages, std::uint32_t num_ctx) {
        return ollama_chat_command(model, messages, num_ctx);
      },
      arg<std::string>("model"), arg<std::vector<OllamaMessage>>("messages"), arg<std::uint32_t>("numCtx"));
}

}  // namespace mvd
