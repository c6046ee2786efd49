/*
 * Decides whether a call from the page goes to the dispatcher, to the shell or nowhere.
 * call_origin classes the caller, then route sorts the name by its colon and looks shell
 * operations up in the grants, which page_access_grants builds from the fixed list here. Nothing
 * here runs a call; the result is only a verdict.
 */
#include "config/access.hpp"

namespace mvd::config {

namespace {

// What the page asks of the shell: its version display, the close flow
// (which handles the close request itself, then closes or destroys the
// window), and the native message boxes and file pickers.
constexpr std::string_view kPageOperations[] = {
    "app:version", "window:close", "window:destroy", "dialog:message", "dialog:open", "dialog:save",
};

}  // namespace

bool is_shell_operation(std::string_view name) { return name.find(':') != std::string_view::npos; }

// Remembers only the latest star: on a mismatch that star takes one more character and matching
// resumes after it. With "ma*n" and "main" the star first takes nothing, then "i", and the final
// "n" fits.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

CallOrigin call_origin(bool top_frame, std::string_view frame_origin, std::string_view view_uri,
                       std::string_view app_origin) {
  // A bare prefix is not enough: for an origin ending in "app", a view on "apple" has "l" where
  // "/" must stand and counts as remote.
  const bool view_on_app = view_uri == app_origin ||
                           (view_uri.size() > app_origin.size() && view_uri.starts_with(app_origin) &&
                            view_uri[app_origin.size()] == '/');
  return top_frame && frame_origin == app_origin && view_on_app ? CallOrigin::Local : CallOrigin::Remote;
}

std::string not_allowed_text(std::string_view name) {
  std::string text = "Command ";
  text.append(name);
  text += " not allowed by ACL";
  return text;
}

CallRoute AccessAuthority::route(std::string_view name, CallOrigin origin, std::string_view window_label) const {
  // Names without a colon are not compared with any list here, so an unknown one from the local
  // page also goes to the dispatcher.
  if (!is_shell_operation(name)) return origin == CallOrigin::Local ? CallRoute::Dispatcher : CallRoute::Refused;
  if (origin != CallOrigin::Local) return CallRoute::Refused;
  for (const auto& grant : grants_)
    if (grant.operation == name && glob_match(grant.window_pattern, window_label)) return CallRoute::ShellOperation;
  return CallRoute::Refused;
}

std::vector<AccessGrant> page_access_grants(std::string_view window_pattern) {
  std::vector<AccessGrant> grants;
  for (std::string_view op : kPageOperations) grants.push_back({op, std::string(window_pattern)});
  return grants;
}

}  // namespace mvd::config
