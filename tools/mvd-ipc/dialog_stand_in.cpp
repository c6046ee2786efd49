/*
 * Turns a scripted path into the JSON text that answers a file dialog command, and records that
 * path through platform as the user's choice for that dialog.
 */
#include "dialog_stand_in.hpp"

#include "platform/save_choices.hpp"
#include "records/json/writer.hpp"

namespace mvd::tools {

void note_dialog_answer(const std::string& path) {
  platform::remember_open_choice(path);
  platform::remember_save_choice(path);
}

std::optional<std::string> answer_file_dialog(std::string_view cmd, const json::Value& call,
                                              const std::optional<std::string>& given_answer) {
  const bool saving = cmd == "dialog:save";
  if (!saving && cmd != "dialog:open") return std::nullopt;
  std::optional<std::string> path;
  if (const json::Value* answer = call.is_object() ? call.get("answer") : nullptr) {
    // A null answer remembers no path and wins over given_answer. The text "null" is still an
    // answer, unlike nullopt, which declines the call.
    if (answer->is_null()) return "null";
    if (!answer->is_string()) return std::nullopt;
    path = answer->as_string();
  } else if (given_answer) {
    path = given_answer;
  } else {
    return std::nullopt;
  }
  if (saving) platform::remember_save_choice(*path);
  else platform::remember_open_choice(*path);
  std::string text;
  json::append_escaped(text, *path);
  return text;
}

}  // namespace mvd::tools
