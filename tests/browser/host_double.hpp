// A browser host that records what it is asked and answers scripts as told.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/embedded_browser_host.hpp"

namespace mvd::browser {

// Records every request; scripts are answered as told (or never).
class HostDouble : public BrowserHost {
 public:
  bool window = true;
  bool refuse_create = false;
  // An empty optional means the callback is not called, which leaves a script unanswered. The
  // default is JSON text, so its quotes are part of the answer.
  std::optional<std::string> script_answer = std::string("\"ok\"");
  std::string png;
  // Guards log, specs and events. It is not recursive, so code that holds it must not call note or
  // take_log.
  std::mutex m;
  std::vector<std::string> log;
  std::vector<TabViewSpec> specs;
  std::vector<std::string> events;

  void note(std::string s) {
    std::lock_guard l(m);
    log.push_back(std::move(s));
  }
  bool has_main_window() const override { return window; }
  Result<ViewId> create_view(TabViewSpec spec) override {
    std::lock_guard l(m);
    if (refuse_create) return Error(std::string("pas de vue"));
    specs.push_back(std::move(spec));
    // Ids are the count after the push: the first view is 1, the second 2. A refused creation uses
    // up no id.
    return specs.size();
  }
  Result<void> load(ViewId v, std::string url) override {
    note("load " + std::to_string(v) + " " + url);
    return {};
  }
  Result<void> place(ViewId v, double x, double y, double w, double h) override {
    // The casts cut fractions off, so 10.9 is logged as 10, while snapshot_main_view logs six
    // decimals.
    note("place " + std::to_string(v) + " " + std::to_string(int(x)) + "," + std::to_string(int(y)) + " " +
         std::to_string(int(w)) + "x" + std::to_string(int(h)));
    return {};
  }
  void hide(ViewId v) override { note("hide " + std::to_string(v)); }
  void close(ViewId v) override { note("close " + std::to_string(v)); }
  void set_visible(ViewId v, bool on) override { note(std::string(on ? "show " : "unshow ") + std::to_string(v)); }
  void run_script(ViewId v, std::string script, ViewAnswer a) override {
    note("script " + std::to_string(v) + " " + script);
    // The answer runs on the caller's thread before run_script returns. note has already released
    // m, so the callback may call the host again.
    if (script_answer) a(*script_answer);
  }
  void snapshot(ViewId, ViewAnswer a) override { a(png); }
  void snapshot_main_view(double x, double y, double w, double h, ViewAnswer a) override {
    note("main " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h));
    a(png);
  }
  void emit(std::string event, std::string payload) override {
    std::lock_guard l(m);
    events.push_back(event + " " + payload);
  }
  void set_local_only(bool) override {}

  std::vector<std::string> take_log() {
    std::lock_guard l(m);
    // Empties the log as it returns it, so a later call shows just the requests made in between.
    return std::exchange(log, {});
  }
};

}  // namespace mvd::browser
