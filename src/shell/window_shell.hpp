// mvd_shell (src/shell/): the GTK + WebKitGTK window and the native dialogs;
// GTK stays in here. Calls mvd_config, records and mvd_platform.
//
// The window shell: one GTK window "main" holding one WebKitGTK view that
// shows the embedded page from mvd://localhost/ under its security policy,
// and the message bridge through which that page, and only that page, calls
// the native side. Calls pass the access rules first: the program's own
// commands go to the command handler, the shell's own operations
// ("app:version", "window:destroy", "dialog:open", ...) are answered here,
// everything else is refused. The window's close request goes to the page
// first. Everything GTK happens on the thread that builds and runs the
// shell; replies and events may be sent from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd::shell {

inline constexpr std::string_view kAppOrigin = "mvd://localhost";
inline constexpr std::string_view kAppUrl = "mvd://localhost/";

// Answers one call of the page, once; later answers are dropped. Callable
// from any thread. A call whose every copy goes away unanswered is failed.
class CallReply {
 public:
  struct State;
  explicit CallReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // `members`, when not empty, follow the value or the error in the
  // envelope (`,"code":…` for a refusal's reason code, `,"notices":[…]` for
  // what the command told besides its answer).
  void succeed(std::string value_json, std::string_view members = {}) const;  // compact JSON of the value ("null" for none)
  void fail_json(std::string error_json, std::string_view members = {}) const;  // JSON of the error value
  void fail(std::string_view text) const;       // the error as a JSON string
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

// One call of the program's own commands from the page.
struct PageCall {
  std::string name;
  std::string args_json;  // the arguments object, unless `args` holds it
  std::string window_label;
  std::optional<json::Value> args;  // the arguments, already parsed
};

// Takes a call and answers it through reply, now or later; false when it
// does not know the command (the shell then answers "Command {name} not
// found").
using CommandHandler = std::function<bool(PageCall call, CallReply reply)>;

// A handle on the running shell for the modules that send events to the
// page or place views in the window. Usable from any thread; does nothing
// once the shell is gone.
class AppHandle {
 public:
  struct Core;
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Sends a named event with a JSON payload to the page's listeners.
  void emit(std::string event, std::string payload_json) const;
  // The GtkWindow and the WebKitWebView of the window "main" (GTK thread
  // only); null once it is gone.
  void* native_window() const;
  void* native_view() const;
  bool alive() const;

 private:
  std::shared_ptr<Core> core_;
};

enum class RunEvent { Ready, Exit };

// The shell's updater service: the settings the updater of the program
// checks and installs with.
struct UpdaterService {
  config::UpdaterSettings settings;
};

class WindowShell;

// The clock that times the page's hold on a close request.
using CloseClock = std::function<std::chrono::steady_clock::time_point()>;

// Configures the shell in the order start-up registers its parts, then
// builds it on the calling thread.
class ShellBuilder {
 public:
  explicit ShellBuilder(config::AppContext context);
  ~ShellBuilder();
  ShellBuilder(ShellBuilder&&) noexcept;
  ShellBuilder& operator=(ShellBuilder&&) noexcept;

  // Run once on the shell's thread when the application is ready.
  ShellBuilder& setup(std::function<void(AppHandle)> hook);
  // Native message boxes and file pickers for the page ("dialog:*").
  ShellBuilder& file_dialogs();
  ShellBuilder& updater(UpdaterService service);
  // The single handler of the program's own commands.
  ShellBuilder& invoke_handler(CommandHandler handler);
  // Where the shell keeps its folders when the configuration sets no app
  // folder root; without either the web view uses its own default.
  ShellBuilder& default_folder_root(std::filesystem::path root);
  // The clock of the close flow (the steady clock unless a test host sets
  // one): a request the page has not taken within ten seconds of it closes.
  ShellBuilder& close_clock(CloseClock clock);

  // Starts GTK and opens the window; fails when there is no display or the
  // window cannot be made.
  Result<std::unique_ptr<WindowShell>> build();

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

class WindowShell {
 public:
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Runs the event loop until the window is gone; on_event sees Ready once
  // the loop runs and Exit when the application exits. Returns the exit code.
  int run(std::function<void(RunEvent)> on_event);

  AppHandle handle() const;
  const config::AppContext& context() const;
  const UpdaterService* updater() const;
  // The folder the web view keeps its data in, when one was set.
  std::optional<std::filesystem::path> website_data_dir() const;

  // Handles a close request as the window's close button does.
  void request_close();
  // True while the page holds a close request it has not answered yet.
  bool close_request_pending() const;

  struct Impl;

 private:
  friend class ShellBuilder;
  explicit WindowShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mvd::shell
