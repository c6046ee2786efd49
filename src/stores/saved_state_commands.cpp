/*
 * Ties the command names to the functions of the stores, which make the checks and do the file
 * work. The handlers pass on decoded arguments and return what the store answers, errors included.
 * Loading the history is the one command with two sources: a read made ahead, then the file.
 */
#include "stores/saved_state_commands.hpp"

#include <optional>
#include <string>

#include "ipc/decoded_commands.hpp"
#include "stores/conversation_recovery.hpp"
#include "stores/conversation_store.hpp"
#include "stores/history_prefetch.hpp"
#include "stores/saved_memories.hpp"
#include "stores/saved_tasks.hpp"

namespace mvd::ipc {

// The handlers capture nothing, so they do not depend on this call's locals.
void bind_saved_state_commands(CommandRegistry& r) {
  r.bind("saved_task_list", [] { return saved_task_list(); });
  r.bind("saved_task_save", [](SavedTask task) { return saved_task_save(std::move(task)); }, arg<SavedTask>("task"));
  r.bind("saved_task_delete", [](std::string id) { return saved_task_delete(id); }, arg<std::string>("id"));

  r.bind("saved_memory_list", [] { return saved_memory_list(); });
  r.bind(
      "saved_memory_save",
      [](std::optional<std::string> id, std::string scope, std::string workspace, std::string text) {
        // The last three go as views of this handler's own parameters, which live until the call
        // returns.
        return saved_memory_save(std::move(id), scope, workspace, text);
      },
      arg<std::optional<std::string>>("id"), arg<std::string>("scope"), arg<std::string>("workspace"),
      arg<std::string>("text"));
  r.bind("saved_memory_delete", [](std::string id) { return saved_memory_delete(id); }, arg<std::string>("id"));

  // The history goes to the page as the loaded store's compact text, copied
  // from the file without being built.
  r.bind("conversations_load", []() -> Result<JsonText> {
    // Waits if the read ahead is still running. Taking it empties the slot, so a second load goes
    // on to the file.
    if (auto ahead = take_prefetched_history()) return JsonText{std::move(*ahead)};
    // Also reached when the read ahead failed, so the error shown comes from this fresh read.
    auto text = TRY(conversations_load_compact());
    return JsonText{std::move(text)};
  });
  // A save replaces the file, so a read ahead made before it no longer stands and is not served.
  r.bind("conversations_save", [](ConversationStore store) { return conversations_save(store); },
         arg<ConversationStore>("store"));
  r.bind("conversations_stash_unsaved", [](ConversationStore store) { return conversations_stash_unsaved(store); },
         arg<ConversationStore>("store"));
  bind_conversations_recovery_status(r, [] { return conversations_recovery_status(); });
  r.bind("conversations_recover", [] { return conversations_recover(); });
  r.bind("conversations_export_recovery",
         [](std::string destination) { return conversations_export_recovery(destination); },
         arg<std::string>("destination"));
}

}  // namespace mvd::ipc
