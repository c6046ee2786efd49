// SavedTask: one saved task card, as stored in the saved-tasks file and as
// the page sends it to be saved. The reader takes the values as they come;
// trimming, limits and the scope check are the saving command's work.
#pragma once

#include <string>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

struct SavedTask {
  std::string id;
  std::string scope;      // "personal" or "project"
  std::string workspace;  // the project folder, empty for "personal"
  std::string conversation_id;
  std::string title;
  std::string objective;
  std::vector<std::string> constraints;
  std::vector<std::string> decisions;
  std::vector<std::string> completed;
  std::vector<std::string> remaining;
  std::vector<std::string> blockers;

  static constexpr auto json_fields() {
    return codec::record<SavedTask>(
        "SavedTask", codec::field("id", &SavedTask::id), codec::field("scope", &SavedTask::scope),
        codec::field("workspace", &SavedTask::workspace),
        codec::field("conversationId", &SavedTask::conversation_id), codec::field("title", &SavedTask::title),
        codec::field("objective", &SavedTask::objective), codec::field("constraints", &SavedTask::constraints),
        codec::field("decisions", &SavedTask::decisions), codec::field("completed", &SavedTask::completed),
        codec::field("remaining", &SavedTask::remaining), codec::field("blockers", &SavedTask::blockers));
  }
  friend bool operator==(const SavedTask&, const SavedTask&) = default;
};

}  // namespace mvd
