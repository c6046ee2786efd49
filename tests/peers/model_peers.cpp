#include "peers/model_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace mvd::test {

PeerReply ollama_default_reply(const PeerRequest& request) {
  const std::string path = request.path();
  if (request.method == "GET" && path == "/api/tags")
    return PeerReply::json(
        R"({"models":[{"name":"qwen3:4b","model":"qwen3:4b","size":2497293931,)"
        R"("details":{"parameter_size":"4.0B","quantization_level":"Q4_K_M"}}]})");
  if (request.method == "GET" && path == "/api/ps")
    return PeerReply::json(R"({"models":[{"name":"qwen3:4b","model":"qwen3:4b","size_vram":3100000000,)"
                           R"("context_length":4096}]})");
  if (request.method == "POST" && path == "/api/generate")
    return PeerReply::json(R"({"model":"qwen3:4b","response":"","done":true,"done_reason":"unload"})");
  if (request.method == "POST" && path == "/api/chat")
    return PeerReply::json(R"({"model":"qwen3:4b","message":{"role":"assistant","content":"Bonjour !"},)"
                           R"("done":true,"done_reason":"stop"})");
  return PeerReply::json(R"({"error":"404 page not found"})", 404);
}

PeerReply openai_default_reply(const PeerRequest& request) {
  const std::string path = request.path();
  if (request.method == "GET" && path == "/v1/models")
    return PeerReply::json(R"({"object":"list","data":[{"id":"stand-in-model","object":"model"}]})");
  if (request.method == "POST" && path == "/v1/chat/completions")
    return PeerReply::json(
        R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"Bonjour !"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");
  return PeerReply::json(R"({"error":{"message":"not found","type":"invalid_request_error"}})", 404);
}

std::unique_ptr<ScriptedHttpPeer> start_ollama_peer(std::string* why_not) {
  try {
    auto peer = std::make_unique<ScriptedHttpPeer>(kOllamaPort);
    peer->set_handler(&ollama_default_reply);
    return peer;
  } catch (const std::runtime_error& e) {
    if (why_not) *why_not = std::string("127.0.0.1:11434 is taken (") + e.what() + ")";
    return nullptr;
  }
}

bool ollama_port_silent() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kOllamaPort);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return !connected;
}

std::unique_ptr<ScriptedHttpPeer> start_openai_peer() {
  auto peer = std::make_unique<ScriptedHttpPeer>();
  peer->set_handler(&openai_default_reply);
  return peer;
}

}  // namespace mvd::test
