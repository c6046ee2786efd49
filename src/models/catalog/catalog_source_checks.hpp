// Checks on the catalog's outside references, before anything is fetched:
// a file path inside a repository, a repository name, a URL, and whether a
// catalog download may follow a redirect. Pure.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mvd {

// 1 to 96 bytes of ASCII letters, digits, "-", "." and "_"; no leading or
// trailing dot, no "..".
bool is_safe_catalog_segment(std::string_view text);
// The trimmed path (at most 240 bytes, safe segments joined by "/", the
// last ending in ".gguf" in any case), or "catalog source".
Result<std::string> validate_catalog_file_path(std::string_view text);
// The trimmed "owner/name" of two safe segments, or "catalog source".
Result<std::string> validate_catalog_repository(std::string_view text);
// An https URL without credentials whose host is not the loopback names
// "localhost", "127.0.0.1" or [::1] as the URL parser writes them; else
// "catalog". The list is literal: the download's signature is the guard.
Result<void> validate_catalog_url(std::string_view text);
// Same scheme, same host as the parser writes it (ports not compared), and
// the new URL passes validate_catalog_url.
bool catalog_redirect_allowed(std::string_view from, std::string_view to);

}  // namespace mvd
