// The page's Ollama commands: installed models, models in memory, unload
// and one chat exchange, each as one job of the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "runtime/ollama_message.hpp"

namespace mvd {
class RunTime;
namespace ipc {
class CommandRegistry;
}

// The reply text at "message"."content" of the server's answer, or
// "Réponse Ollama sans message.content".
Result<std::string> ollama_chat_command(const std::string& model, const std::vector<OllamaMessage>& messages,
                                             std::uint32_t num_ctx);

void bind_ollama_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
