/*
 * Builds GTK message boxes and native file choosers from plain request structs and turns their
 * response signals into calls of a std::function. As the signals carry only a raw pointer, each
 * callback travels in a small heap object that the response handler takes over and frees. The
 * start-up error box shares the dialog construction but waits for its answer in place, because it
 * may run before GTK is initialised and has no callback.
 */
#include "shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <memory>


namespace mvd::shell {

namespace {

// Info leaves the switch and shares the last return with any value outside the enumerators.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

GtkButtonsType buttons_type(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::YesNo: return GTK_BUTTONS_YES_NO;
    case MessageButtons::OkCancel: return GTK_BUTTONS_OK_CANCEL;
    case MessageButtons::Ok: break;
  }
  return GTK_BUTTONS_OK;
}

// The text is passed as an argument of "%s", never as the format itself, so a message such as "50
// % used" is shown literally. An empty title leaves the window's title unset.
GtkWidget* new_message_dialog(void* parent, const MessageBoxRequest& request) {
  GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(request.kind), buttons_type(request.buttons), "%s",
                                             request.text.c_str());
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  return dialog;
}

struct MessageDone {
  std::function<void(bool)> done;
};

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  // Ownership comes back from the signal here, so the state is freed on return, even if the
  // callback throws.
  std::unique_ptr<MessageDone> state(static_cast<MessageDone*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Every other response, such as No, Cancel or closing the window, reports false. The dialog is
  // already destroyed at this point, so the callback can open another one.
  state->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

struct FileDone {
  std::function<void(std::optional<std::vector<std::string>>)> done;
};

void on_file_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<FileDone> state(static_cast<FileDone*>(data));
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    // The caller owns both the list and its strings: each name is freed once copied, then the list
    // cells.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      chosen->emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    // Accepting without a single local path is reported like a cancel, so a caller that gets a
    // list can rely on its first element.
    if (chosen->empty()) chosen.reset();
  }
  // Drops the reference obtained at creation. A native chooser is a plain GObject and not a
  // widget, so gtk_widget_destroy does not apply to it.
  g_object_unref(dialog);
  state->done(std::move(chosen));
}

}  // namespace

void show_message_box(void* parent, MessageBoxRequest request, std::function<void(bool)> done) {
  GtkWidget* dialog = new_message_dialog(parent, request);
  // From here the response handler owns the MessageDone; the function returns while the dialog is
  // still open.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new MessageDone{std::move(done)});
  gtk_widget_show_all(dialog);
}

void show_file_dialog(void* parent, FileDialogRequest request,
                      std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (request.mode == FileDialogRequest::Mode::OpenFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (request.mode == FileDialogRequest::Mode::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // GTK does not allow multiple selection together with the save action, so the request's flag is
  // ignored there.
  gtk_file_chooser_set_select_multiple(chooser, request.multiple && request.mode != FileDialogRequest::Mode::Save);
  if (request.mode == FileDialogRequest::Mode::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.default_path.empty()) {
    GFile* file = g_file_new_for_path(request.default_path.c_str());
    // A file to be saved may not exist yet, so its path is split: "/tmp/a/b.txt" opens folder
    // "/tmp/a" and proposes the name "b.txt". GTK accepts a proposed name only in save mode.
    if (request.mode == FileDialogRequest::Mode::Save) {
      GFile* dir = g_file_get_parent(file);
      // The parent is null for a root path, in which case the chooser keeps its own starting
      // folder.
      if (dir != nullptr) {
        gtk_file_chooser_set_current_folder_file(chooser, dir, nullptr);
        g_object_unref(dir);
      }
      char* base = g_file_get_basename(file);
      if (base != nullptr) gtk_file_chooser_set_current_name(chooser, base);
      // For opening, an existing directory becomes the current folder; any other path is selected
      // as a file.
      g_free(base);
    } else if (g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY) {
      gtk_file_chooser_set_current_folder_file(chooser, file, nullptr);
    } else {
      gtk_file_chooser_set_file(chooser, file, nullptr);
    }
    g_object_unref(file);
  }
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // The dot is added here, so the extension "txt" gives the pattern "*.txt". A filter with
    // several extensions accepts a file matching any of them.
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), new FileDone{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_storage_error_box(std::string_view message) { show_start_error_box("Mirvalde — stockage", message); }

void show_start_error_box(std::string_view title, std::string_view message) {
  // Written before GTK is touched, so the message gets out even without a display. The length is
  // given because a string_view need not end in a null byte.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // Unlike gtk_init, this returns false when no display can be opened instead of ending the
  // program.
  const bool display = gtk_init_check(nullptr, nullptr);
  // GTK took the user's locale for everything; numbers stay in the C form.
  std::setlocale(LC_NUMERIC, "C");
  // Comes after the locale is reset, so number formatting is the same with and without a display:
  // 0.5 is not written as "0,5".
  if (!display) return;
  MessageBoxRequest request;
  request.title = std::string(title);
  request.text = std::string(message);
  request.kind = MessageKind::Error;
  GtkWidget* dialog = new_message_dialog(nullptr, request);
  // Runs its own loop until the user answers, which suits a start that has no main loop yet. No
  // response handler is connected, so the dialog is destroyed here.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace mvd::shell
