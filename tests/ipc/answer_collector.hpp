// Collects the answers of calls made in a test, with bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/command_call.hpp"

namespace mvd::ipc::test {

class AnswerCollector {
 public:
  struct Entry {
    std::string tag;
    CommandAnswer answer;
  };

  CommandResponder responder(std::string tag) {
    auto self = state_;
    return CommandResponder([self, tag](CommandAnswer a) {
      {
        std::lock_guard lock(self->mutex);
        self->entries.push_back(Entry{tag, std::move(a)});
      }
      self->cv.notify_all();
    });
  }

  // True when at least n answers arrived within the bound.
  bool wait_for(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, bound, [&] { return state_->entries.size() >= n; });
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
  }

  // The one answer of tag ("<none>" when absent, "<many>" when repeated).
  std::string answer_of(const std::string& tag) const {
    std::lock_guard lock(state_->mutex);
    std::string out = "<none>";
    int n = 0;
    for (const auto& e : state_->entries) {
      if (e.tag != tag) continue;
      out = (e.answer.ok ? "ok " : "err ") + e.answer.json;
      ++n;
    }
    return n > 1 ? "<many>" : out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Entry> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace mvd::ipc::test
