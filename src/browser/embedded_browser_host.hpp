// The window side of the embedded browser as the browser core sees it: a
// small interface the window shell implements with its own views (GTK stays
// in src/shell). Every call may come from any thread except the window's
// own; the implementation runs the view work on the window thread. Views
// are named by a number the host hands out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace mvd::browser {

enum class LoadPhase : std::uint8_t { Started, Finished };

// What a view reports of its page; called on the window thread.
struct TabViewEvents {
  std::function<void(std::string url, LoadPhase phase)> page_load;
  // A navigation the view is about to make: the refusal message, or empty to
  // let it go. `main_frame` is true once the load is known to fill the tab
  // itself (its response), false while the frame it targets is not known.
  std::function<std::string(const std::string& url, bool main_frame)> check_navigation;
  // Whether a navigation the page starts (or a redirect) may reach `url`
  // from the tab's own address `own`: the refusal, or empty. May resolve a
  // host name: called off the window thread.
  std::function<std::string(const std::string& url, const std::string& own)> check_reach;
  std::function<void(std::string message)> navigation_blocked;
  std::function<void(std::string url)> new_window;
  std::function<void(std::string title)> title_changed;
  // success, the failure's reason text (empty on success), the view's address, title, history flags
  std::function<void(bool success, std::string reason, std::string source, std::string title, bool can_back,
                     bool can_forward)>
      navigation_completed;
  std::function<void(bool can_back, bool can_forward)> history_changed;
};

struct TabViewSpec {
  std::string label;                    // "mvd-browser-<n>"
  std::string url;                      // loaded at once
  std::filesystem::path data_folder;    // the browsing data of the profile
  TabViewEvents events;
};

using ViewId = std::uint64_t;
// Called once, from any thread; the text is the answer or the failure.
using ViewAnswer = std::function<void(Result<std::string>)>;

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  // The window "main" exists.
  virtual bool has_main_window() const = 0;
  // Builds the view off screen, hidden, and waits until it is built.
  virtual Result<ViewId> create_view(TabViewSpec spec) = 0;
  virtual Result<void> load(ViewId view, std::string url) = 0;
  // Logical pixels of the window's client area; shows the view.
  virtual Result<void> place(ViewId view, double x, double y, double width, double height) = 0;
  virtual void hide(ViewId view) = 0;
  virtual void close(ViewId view) = 0;
  virtual void set_visible(ViewId view, bool visible) = 0;
  // The script's completion value as JSON text ("null" for undefined), in a
  // script world of our own; the answer may come after the caller gave up.
  virtual void run_script(ViewId view, std::string script, ViewAnswer answer) = 0;
  // PNG bytes of the visible region.
  virtual void snapshot(ViewId view, ViewAnswer answer) = 0;
  // PNG bytes of a rectangle, in logical pixels, of the window "main"'s own
  // page, at the window's scale; a failure when that page is gone.
  virtual void snapshot_main_view(double x, double y, double width, double height, ViewAnswer answer) = 0;
  // Sends a named event with a JSON payload to the application's page.
  virtual void emit(std::string event, std::string payload_json) = 0;
  // The local-only state changed: the host re-applies its network fence.
  virtual void set_local_only(bool on) = 0;
};

}  // namespace mvd::browser
