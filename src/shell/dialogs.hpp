// Native message boxes and file pickers (GTK). All of them run on the GTK
// thread and report through a callback when the user closes them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvd::shell {

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, YesNo, OkCancel };

struct MessageBoxRequest {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

// parent: a GtkWindow or null. done(true) on OK or Yes.
void show_message_box(void* parent, MessageBoxRequest request, std::function<void(bool)> done);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogRequest {
  enum class Mode { Open, OpenFolder, Save };
  Mode mode = Mode::Open;
  std::string title;
  bool multiple = false;
  std::string default_path;
  std::vector<FileFilter> filters;
};

// done(nothing) when cancelled, else the chosen paths (one unless multiple),
// which the caller records as the user's choice (platform/save_choices).
void show_file_dialog(void* parent, FileDialogRequest request,
                      std::function<void(std::optional<std::vector<std::string>>)> done);

// The storage error of start-up: the message and a line feed on the error
// stream, then, when a display can be opened, a modal error box captioned
// "Mirvalde — stockage" with one OK button; returns once it is closed.
void show_storage_error_box(std::string_view message);
// The same for any refusal of the start, captioned `title`.
void show_start_error_box(std::string_view title, std::string_view message);

}  // namespace mvd::shell
