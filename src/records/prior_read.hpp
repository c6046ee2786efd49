// Small records the page sends inside task and front-turn requests; they are
// only ever read.
#pragma once

#include <string>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

// A file the agent already read earlier in the conversation, with the digest
// of what it read. Neither text is checked here.
struct PriorRead {
  std::string path;
  std::string sha256;

  static constexpr auto json_fields() {
    return codec::record<PriorRead>("PriorRead", codec::field("path", &PriorRead::path),
                                    codec::field("sha256", &PriorRead::sha256));
  }
};

// One message of the visible conversation ("user" or "assistant").
struct FrontConversationMessage {
  std::string role;
  std::string content;

  static constexpr auto json_fields() {
    return codec::record<FrontConversationMessage>(
        "FrontConversationMessage", codec::field("role", &FrontConversationMessage::role),
        codec::field("content", &FrontConversationMessage::content));
  }
};

// One turn of the conversation handed to an agent task; read like a
// conversation message under its own name.
struct AgentConversationTurn {
  std::string role;
  std::string content;

  static constexpr auto json_fields() {
    return codec::record<AgentConversationTurn>("AgentConversationTurn",
                                                codec::field("role", &AgentConversationTurn::role),
                                                codec::field("content", &AgentConversationTurn::content));
  }
};

}  // namespace mvd
