// The embedded browser's core: the process-wide tab registry, tab and
// profile ids, the address policy of every tab address, the page events
// that keep each tab's state, the settle wait, page scripts and captures
// through the window's host, and the tab commands. No GTK here: the window
// shell implements BrowserHost (embedded_browser_host.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/embedded_browser_host.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "net/url.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd::browser {

inline constexpr std::uint16_t kAppPagePort = 1420;
inline constexpr std::string_view kBrowserEvent = "mvd-browser";
inline constexpr std::string_view kLocalOnlyBrowserRefusal = "Mode local uniquement : Web est interdit.";

// A tab's view: the host that owns it and its number there.
struct TabWebview {
  std::shared_ptr<BrowserHost> host;
  ViewId view = 0;
};

// What a tab keeps of one element its last page read listed.
struct ElementRef {
  std::string tag;   // at most 40 characters
  std::string text;  // at most 80 characters
  bool secret = false;
  friend bool operator==(const ElementRef&, const ElementRef&) = default;
};

struct TabPageState {
  std::string url;
  std::string title;
  std::string error;
  std::string notice;
  std::uint64_t generation = 0;
  bool loading = false;
  bool navigation_failed = false;
  bool can_back = false;
  bool can_forward = false;
};

struct BrowserTab {
  TabWebview webview;
  std::shared_ptr<BrowserHost> app;
  std::string tab_id;
  std::string profile_id;
  std::string url;
  std::string title;
  std::string error;
  std::string notice;
  std::map<std::string, ElementRef> element_refs;
  std::uint64_t generation = 0;
  bool loading = true;
  bool navigation_failed = false;
  bool can_back = false;
  bool can_forward = false;
  bool agent = false;  // opened for the agent: browses in its own folder
  // A navigation we asked for has not started yet: events of the page before
  // it (a late title, a history update) leave the tab loading.
  bool awaiting_load = false;
};

struct BrowserTabState {
  std::string tab_id;
  std::string profile_id;
  std::string url;
  std::string title;
  bool loading = false;
  std::string error;
  std::string notice;
  bool can_back = false;
  bool can_forward = false;
  std::uint64_t generation = 0;
  bool confirmed = false;

  friend bool operator==(const BrowserTabState&, const BrowserTabState&) = default;

  static constexpr auto json_fields() {
    using R = BrowserTabState;
    return codec::record<R>("BrowserTabState", codec::field("tab_id", &R::tab_id),
                            codec::field("profile_id", &R::profile_id), codec::field("url", &R::url),
                            codec::field("title", &R::title), codec::field("loading", &R::loading),
                            codec::field("error", &R::error), codec::field("notice", &R::notice),
                            codec::field("can_back", &R::can_back), codec::field("can_forward", &R::can_forward),
                            codec::field("generation", &R::generation), codec::field("confirmed", &R::confirmed));
  }
  std::string to_json() const;     // keys in record order
  json::Value to_value() const;    // a generic value: keys in byte order
};

struct FoundBrowserTab {
  TabWebview webview;
  std::string tab_id;
  BrowserTabState state;
};

struct BrowserRegistry {
  std::shared_ptr<BrowserHost> app;
  std::map<std::string, BrowserTab> tabs;
  std::map<std::string, TabPageState> page_states;
  std::map<std::string, std::string> selected_tabs;
  std::uint64_t webview_counter = 0;
  std::uint64_t agent_tab_counter = 0;
};

// The held registry lock and the registry behind it.
class LockedRegistry {
 public:
  LockedRegistry(std::unique_lock<std::mutex> lock, BrowserRegistry& registry)
      : lock_(std::move(lock)), registry_(&registry) {}
  BrowserRegistry* operator->() const { return registry_; }
  BrowserRegistry& operator*() const { return *registry_; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  BrowserRegistry* registry_;
};

void register_browser_app(std::shared_ptr<BrowserHost> app);
LockedRegistry lock_browser_registry();
Result<std::shared_ptr<BrowserHost>> browser_app_handle();

Result<std::string> validate_browser_tab_id(std::string_view text);
Result<std::string> validate_browser_profile_id(std::string_view text);
Result<FoundBrowserTab> find_browser_tab(std::string_view text);
Result<std::string> default_browser_tab(std::string_view profile_id);
BrowserTabState snapshot_tab_state(const BrowserTab& tab);                    // under the lock
std::vector<BrowserTabState> profile_tab_states(const BrowserRegistry& r, std::string_view profile_id);
std::vector<TabWebview> all_tab_webviews(const BrowserRegistry& r);
std::vector<std::pair<std::string, TabWebview>> all_tab_webviews_by_id(const BrowserRegistry& r);

// The address policy.
Result<net::Url> check_browser_address(std::string_view text);
// "a.b.c.d" for a host written "[::ffff:…]" (an IPv4-mapped IPv6 address).
std::optional<std::string> ipv4_of_mapped(std::string_view host);
std::string browser_address_display(std::string_view text);
// Addresses a page may load in a sub-frame without any check or state change.
bool is_inert_frame_address(std::string_view url);

// Who a tab is opened for: the agent browses in a folder apart from the user's cookies.
enum class TabOpener : std::uint8_t { User, Agent };

Result<BrowserTabState> open_browser_tab(const std::shared_ptr<BrowserHost>& app, std::string_view tab_id,
                                         std::string_view profile_id, const net::Url& address,
                                         TabOpener opener = TabOpener::User);
void hide_browser_webview(const TabWebview& webview);
Result<void> place_browser_webview(const TabWebview& webview, double x, double y, double width, double height,
                                   bool visible);

// The page events of a tab id (window thread).
void on_page_load(const std::string& tab_id, std::string url, LoadPhase phase);
void on_navigation_blocked(const std::string& tab_id, std::string message);
void on_new_window_requested(const std::string& tab_id, std::string_view url);
void on_document_title_changed(const std::string& tab_id, std::string title);
void on_navigation_completed(const std::string& tab_id, bool success, std::string_view reason, std::string source,
                             std::string title, bool can_back, bool can_forward);
void on_history_changed(const std::string& tab_id, bool can_back, bool can_forward);
// The decision on a navigation the page starts: the refusal, or empty.
// The inert addresses pass only for a sub-frame: the tab's own page
// (`main_frame`) is always an address the policy accepts.
std::string decide_page_navigation(const std::string& tab_id, const std::string& url, bool main_frame = false);
// A page may reach this machine or a local network only at the origin the
// tab is on (or the user is opening): a navigation, form post or redirect
// to another origin whose address is not public (every spelling of it, and a
// name by what it resolves to) is refused with the French reason; empty
// when it may go. May resolve the name: not for the window thread.
std::string page_reach_refusal(std::string_view target, std::string_view own_address);
void publish_page_state(const TabPageState& entry, BrowserTab& tab);
std::string navigation_failure_message(std::string_view reason);

Result<BrowserTabState> browser_history_step(std::string_view tab_id, std::string_view action);
BrowserTabState wait_navigation_settled(std::string_view tab_id, std::uint64_t start_generation,
                                        const std::atomic<bool>* stop = nullptr);
// The clock of the settle wait's 12 s limit, replaceable by tests; an empty
// function puts the steady clock back.
void set_settle_clock(std::function<std::chrono::steady_clock::time_point()> clock);

Result<std::string> run_page_script(const TabWebview& webview, std::string script);
Result<std::string> capture_webview_png(const TabWebview& webview);
Result<json::Value> capture_tab_summary(const TabWebview& webview, bool with_image);
// The summary of PNG bytes (size from the header, digest, image when asked and small enough).
json::Value png_summary(std::string_view png, bool with_image);
// PNG bytes of the rectangle (logical pixels) of the window "main"'s own page.
Result<std::string> capture_main_view_png(const std::shared_ptr<BrowserHost>& app, double x, double y, double width,
                                          double height);
void webview_set_visible(const TabWebview& webview, bool visible);

// The network fence of local-only mode applied to every host: re-applied when it changed.
bool apply_local_only_state();

}  // namespace mvd::browser

namespace mvd::ipc {
void bind_browser_commands(CommandRegistry& registry, RunTime& run_time);
}  // namespace mvd::ipc
