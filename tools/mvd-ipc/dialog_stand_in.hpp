// The window's file dialogs, which have no window here. A test scripts the
// user's answer in the call's "answer" member (a path, or null for a
// cancelled dialog); like the window's dialogs, the answered path is then
// remembered as the user's choice, the save dialog's for one write and the
// open dialog's for imports. Without "answer", both dialogs answer the
// --dialog-answer path when one was given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/json/value.hpp"

namespace mvd::tools {

// The JSON text of the dialog's answer, or none when `cmd` is not a file
// dialog or nothing scripts its answer.
std::optional<std::string> answer_file_dialog(std::string_view cmd, const json::Value& call,
                                              const std::optional<std::string>& given_answer);

// The --dialog-answer path taken as the user's pick in both dialogs before
// any call, so that a test speaks for the user: one save, any number of
// imports.
void note_dialog_answer(const std::string& path);

}  // namespace mvd::tools
