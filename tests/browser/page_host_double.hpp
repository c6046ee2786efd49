// A host whose views load as a browser would: every page load starts and
// completes shortly after it is asked for, page reads answer a fixed page,
// and clicks, typing and scrolls are counted and confirmed.
#pragma once

#include <chrono>
#include <map>
#include <thread>

#include "browser/page_reading.hpp"
#include "host_double.hpp"
#include "records/json/writer.hpp"

namespace mvd::browser {

class PageHostDouble : public HostDouble {
 public:
  std::string page_title = "Accueil";
  std::string page_text = "Bienvenue sur la page de test.";
  std::size_t extra_text_bytes = 0;  // added to every element's text, for a big read
  int clicks = 0;
  int typings = 0;
  std::vector<std::string> loaded_urls;
  std::vector<std::string> data_folders;

  // Joins the page loads still on their way; call it before the host is
  // replaced, since a host may be released under the registry's lock.
  void finish_loads() {
    std::vector<std::thread> loads;
    {
      std::lock_guard l(m);
      loads.swap(loads_);
    }
    for (auto& t : loads) t.join();
  }
  ~PageHostDouble() override { finish_loads(); }

  Result<ViewId> create_view(TabViewSpec spec) override {
    TabViewEvents events = spec.events;
    const std::string url = spec.url;
    {
      std::lock_guard l(m);
      data_folders.push_back(spec.data_folder.string());
    }
    auto id = HostDouble::create_view(std::move(spec));
    if (!id) return id;
    {
      std::lock_guard l(m);
      events_[*id] = events;
    }
    finish_load(*id, url);
    return id;
  }
  Result<void> load(ViewId v, std::string url) override {
    finish_load(v, url);
    return HostDouble::load(v, url);
  }
  void run_script(ViewId v, std::string script, ViewAnswer a) override {
    note("script " + std::to_string(v));
    std::string answer;
    {
      std::lock_guard l(m);
      if (script.starts_with("(function () {\n  var ref = ")) {
        if (script.find("var text = ") != std::string::npos) ++typings;
        else ++clicks;
        answer = R"({"ok":true,"tag":"button","label":"Envoyer"})";
      } else if (script.starts_with("(function () {\n  var dy = ")) {
        answer = R"({"ok":true})";
      } else {
        answer = page_answer(tab_of(script));
      }
    }
    a(json::to_compact(json::Value(answer)));
  }

 private:
  // The tab id the read script names: its elements' references start with it.
  std::string tab_of(const std::string& script) const {
    for (int i = 1; i < 100; ++i)
      for (const std::string& id : {"agent-" + std::to_string(i), "user-" + std::to_string(i)})
        if (script == page_read_script(id)) return id;
    return "agent-1";
  }
  std::string page_answer(const std::string& tab) const {
    json::Array elements;
    for (int i = 1; i <= 3; ++i) {
      json::Object e;
      e.set("ref", json::Value(tab + "-e" + std::to_string(i)));
      e.set("tag", json::Value(i == 3 ? "input" : "button"));
      e.set("type", json::Value(i == 3 ? "text" : ""));
      e.set("name", json::Value(""));
      e.set("text", json::Value("Bouton " + std::to_string(i) + std::string(extra_text_bytes, 'x')));
      e.set("secret", json::Value(false));
      elements.push_back(json::Value(std::move(e)));
    }
    json::Object page;
    page.set("title", json::Value(page_title));
    page.set("url", json::Value(last_url_));
    page.set("text", json::Value(page_text));
    page.set("elements", json::Value(std::move(elements)));
    return json::to_compact(json::Value(std::move(page)));
  }
  void finish_load(ViewId v, const std::string& url) {
    std::lock_guard l(m);
    loaded_urls.push_back(url);
    last_url_ = url;
    auto it = events_.find(v);
    if (it == events_.end()) return;
    TabViewEvents events = it->second;
    const std::string title = page_title;
    // Later than the registration of a new tab, as a real view's first events are.
    loads_.emplace_back([events, url, title] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      events.page_load(url, LoadPhase::Started);
      events.navigation_completed(true, "", url, title, false, false);
    });
  }

  std::map<ViewId, TabViewEvents> events_;
  std::vector<std::thread> loads_;
  std::string last_url_;
};

}  // namespace mvd::browser
