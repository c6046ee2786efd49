// The recovery copy of the chat history (conversations.unsaved.json beside
// the history file): written whole by the page when the history could not be
// saved at closing time, then merged back into the history or exported to a
// file of the user's choosing. Only a merge that saved the history removes
// the copy; an export never changes it, and a copy that does not read can
// still be exported byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"
#include "stores/conversation_store.hpp"

namespace mvd {

struct ConversationRecoveryStatus {
  bool present = false;   // a copy could be read from disk
  bool readable = false;  // it parses and has version 1, so it can be merged
  std::string message;
  std::uint32_t conversations = 0;
  // The damaged histories and earlier copies set aside beside the history
  // ("conversations-1.json", "conversations.unsaved-1.json", ...), whole
  // paths, so the user can find their old data.
  std::vector<std::string> kept_copies;

  static constexpr auto json_fields() {
    using S = ConversationRecoveryStatus;
    return codec::record<S>("ConversationRecoveryStatus", codec::field("present", &S::present),
                            codec::field("readable", &S::readable), codec::field("message", &S::message),
                            codec::field("conversations", &S::conversations),
                            codec::field("kept_copies", &S::kept_copies));
  }
  friend bool operator==(const ConversationRecoveryStatus&, const ConversationRecoveryStatus&) = default;
};

// The history's path with its file name replaced.
std::filesystem::path recovery_copy_path(const std::filesystem::path& history);

// The history's conversations followed by those of the copy that are not
// already there; a copy conversation whose id is taken by a different one
// comes in under a new id ("<id>-recupere", then "<id>-recupere-2", ...),
// marked with the id it had. The id is "conversation_id", or "id" in the
// files earlier pages wrote. `left_out`, when given, counts the copy's items
// that have no id and so could not be taken.
std::vector<json::Value> merge_recovered_conversations(std::vector<json::Value> history,
                                                       const std::vector<json::Value>& copy,
                                                       std::size_t* left_out = nullptr);

// True when the two paths name the same file once links, "." and ".." are
// resolved (or are one file under two names).
bool same_file_location(const std::filesystem::path& a, const std::filesystem::path& b);

Result<void> conversations_stash_unsaved(const ConversationStore& store);
Result<ConversationRecoveryStatus> conversations_recovery_status();
Result<ConversationStore> conversations_recover();
Result<void> conversations_export_recovery(std::string_view destination);

// The string `conversation_id` of each object that has one, in order.
std::vector<std::string> conversation_ids_of(const std::vector<json::Value>& conversations);

}  // namespace mvd
