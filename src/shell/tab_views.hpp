// The embedded browser's tab views in the window: each tab is a WebKitWebView
// lying over the page in the window's overlay, in a web context of its own
// per browsing data folder (never the page's: no mvd scheme, no message
// handler, no bridge world). Every WebKit call runs on the GTK thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "browser/embedded_browser_host.hpp"
#include "shell/window_shell.hpp"

namespace mvd::shell {

struct TabViewsOptions {
  // Where the local-only fence sends the tabs' traffic; by default a
  // loopback port that is bound and never listened on.
  std::optional<std::string> fence_proxy;
};

std::shared_ptr<browser::BrowserHost> make_tab_views(AppHandle app, TabViewsOptions options = {});

}  // namespace mvd::shell
