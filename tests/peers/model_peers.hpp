// Stand-ins for the model servers, on the scripted HTTP peer: Ollama at its
// fixed address 127.0.0.1:11434 (/api/tags, /api/ps, /api/generate,
// /api/chat, never streamed) and an OpenAI-compatible server on a free port
// (/v1/chat/completions, /v1/models). Scripted replies (push) come first;
// otherwise each answers as its peer documents, with small fixed lists.
// Tests that hold port 11434 take the CTest resource lock "ollama-port".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "peers/scripted_http_peer.hpp"

namespace mvd::test {

inline constexpr std::uint16_t kOllamaPort = 11434;

// The Ollama stand-in, or none (with the reason) when the port is taken.
std::unique_ptr<ScriptedHttpPeer> start_ollama_peer(std::string* why_not = nullptr);
// True when nothing accepts connections on 127.0.0.1:11434.
bool ollama_port_silent();

// The documented answers of the two stand-ins, for tests that install them
// after a script of their own.
PeerReply ollama_default_reply(const PeerRequest& request);
PeerReply openai_default_reply(const PeerRequest& request);

std::unique_ptr<ScriptedHttpPeer> start_openai_peer();

}  // namespace mvd::test
