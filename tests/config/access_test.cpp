/*
 * Checks how a call from a page is judged before it runs. call_origin first reduces the frame, its
 * origin and the view address to Local or Remote. AccessAuthority::route then combines that origin
 * with the command name and the window label, and answers with the dispatcher, a shell operation
 * or a refusal. The grants it consults are built from a window pattern, which follows the rules
 * tested through glob_match.
 */
#include "config/access.hpp"

#include <gtest/gtest.h>

namespace mvd::config {
namespace {

struct RouteCase {
  const char* name;
  CallOrigin origin;
  const char* window;
  CallRoute route;
};

TEST(Access, RoutesCallsByKindOriginAndWindow) {
  const AccessAuthority access(page_access_grants("main"));
  // In these rows a plain command name goes to the dispatcher, while a name with a colon must be
  // granted one by one: "window:close" is, "window:set_title" is not. Names respect case, so
  // "App:version" is refused. A remote origin or a window outside the pattern turns even a granted
  // name into a refusal.
  const RouteCase cases[] = {
      {"ollama_models", CallOrigin::Local, "main", CallRoute::Dispatcher},
      {"ollama_models", CallOrigin::Remote, "main", CallRoute::Refused},
      {"check_for_update", CallOrigin::Local, "main", CallRoute::Dispatcher},
      {"app:version", CallOrigin::Local, "main", CallRoute::ShellOperation},
      {"app:version", CallOrigin::Remote, "main", CallRoute::Refused},
      {"app:version", CallOrigin::Local, "browser-tab-1", CallRoute::Refused},
      {"window:close", CallOrigin::Local, "main", CallRoute::ShellOperation},
      {"window:destroy", CallOrigin::Local, "main", CallRoute::ShellOperation},
      {"dialog:open", CallOrigin::Local, "main", CallRoute::ShellOperation},
      {"dialog:save", CallOrigin::Local, "main", CallRoute::ShellOperation},
      {"dialog:message", CallOrigin::Local, "main", CallRoute::ShellOperation},
      {"window:set_title", CallOrigin::Local, "main", CallRoute::Refused},
      {"updater:check", CallOrigin::Local, "main", CallRoute::Refused},
      {"app:exit", CallOrigin::Local, "main", CallRoute::Refused},
      {"App:version", CallOrigin::Local, "main", CallRoute::Refused},
      {"webview:create", CallOrigin::Local, "main", CallRoute::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.window);
    EXPECT_EQ(access.route(c.name, c.origin, c.window), c.route);
  }
}

TEST(Access, RefusalText) {
  EXPECT_EQ(not_allowed_text("window:set_title"), "Command window:set_title not allowed by ACL");
  EXPECT_EQ(not_allowed_text("ollama_models"), "Command ollama_models not allowed by ACL");
}

// A pattern must cover the whole label, so "main" matches neither "main2" nor "mai". A star may
// stand for nothing, and a question mark takes the place of one character. In "*a*n" the first
// star takes "m" and the second "i".
TEST(Access, WindowPatterns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "mai"));
  EXPECT_TRUE(glob_match("m*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_TRUE(glob_match("*a*n", "main"));
  EXPECT_FALSE(glob_match("*x*", "main"));
  // The label comes from the grants and is not built in: with "tab-*", "tab-3" gains the shell
  // operation and "main" loses it.
  const AccessAuthority wide(page_access_grants("tab-*"));
  EXPECT_EQ(wide.route("app:version", CallOrigin::Local, "tab-3"), CallRoute::ShellOperation);
  EXPECT_EQ(wide.route("app:version", CallOrigin::Local, "main"), CallRoute::Refused);
}

TEST(Access, OnlyTheTopFrameOfTheAppOriginIsLocal) {
  constexpr const char* app = "mvd://localhost";
  struct Case {
    bool top;
    const char* origin;
    const char* view;
    CallOrigin expected;
  } cases[] = {
      {true, "mvd://localhost", "mvd://localhost/", CallOrigin::Local},
      {true, "mvd://localhost", "mvd://localhost/settings", CallOrigin::Local},
      {true, "mvd://localhost", "mvd://localhost", CallOrigin::Local},
      {false, "mvd://localhost", "mvd://localhost/", CallOrigin::Remote},
      {true, "http://127.0.0.1:8123", "mvd://localhost/", CallOrigin::Remote},
      {true, "mvd://localhost", "http://127.0.0.1:8123/", CallOrigin::Remote},
      {true, "mvd://localhost", "mvd://localhost.evil/", CallOrigin::Remote},
      {true, "mvd://localhost.evil", "mvd://localhost.evil/", CallOrigin::Remote},
      {true, "", "", CallOrigin::Remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " in " + c.view);
    EXPECT_EQ(call_origin(c.top, c.origin, c.view, app), c.expected);
  }
}

}  // namespace
}  // namespace mvd::config
