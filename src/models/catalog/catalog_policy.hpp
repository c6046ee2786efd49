// What a signed catalog must never carry, judged before its signature: a
// member that names a command, a library, the registry or a link, or a
// text that mentions a shell or points at a local or unencrypted place.
// The whole JSON tree is walked, members the catalog reader skips included.
#pragma once

#include <string_view>

#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd {

// "malformed" when the payload is not exactly one JSON value, "command"
// when something in it is forbidden.
Result<void> check_catalog_content_policy(std::string_view payload);
// True when the value or anything inside it is forbidden; stops at the
// first hit, a member's name judged before its value.
bool has_forbidden_catalog_content(const json::Value& value);

}  // namespace mvd
