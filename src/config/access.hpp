// Which calls of the page reach what. The program's own commands from the
// page served out of the executable go to the dispatcher unchecked; the
// window shell's own operations ("area:operation") pass only when a grant
// names them for the calling window from the local origin; anything else is
// refused with "Command {name} not allowed by ACL". Read-only after start-up.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mvd::config {

enum class CallOrigin : std::uint8_t {
  Local,   // the page served from the embedded assets
  Remote,  // any other page
};

// A grant for one shell operation: the local origin only, for the windows
// whose label matches the pattern ("*" and "?" wildcards).
struct AccessGrant {
  std::string_view operation;
  std::string window_pattern;
};

enum class CallRoute : std::uint8_t { Dispatcher, ShellOperation, Refused };

// A shell operation is named "area:operation"; own commands are snake_case.
bool is_shell_operation(std::string_view name);

bool glob_match(std::string_view pattern, std::string_view text);

// The origin of a call that came through the shell's bridge: local only from
// the top frame of the app origin while the view shows a page of it.
CallOrigin call_origin(bool top_frame, std::string_view frame_origin, std::string_view view_uri,
                       std::string_view app_origin);

// "Command {name} not allowed by ACL"
std::string not_allowed_text(std::string_view name);

class AccessAuthority {
 public:
  explicit AccessAuthority(std::vector<AccessGrant> grants) : grants_(std::move(grants)) {}

  CallRoute route(std::string_view name, CallOrigin origin, std::string_view window_label) const;
  std::span<const AccessGrant> grants() const { return grants_; }

 private:
  std::vector<AccessGrant> grants_;
};

// The shell operations the page uses, each granted to the windows whose
// label matches window_pattern ("main" in the program).
std::vector<AccessGrant> page_access_grants(std::string_view window_pattern);

}  // namespace mvd::config
