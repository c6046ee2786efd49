// Local-only mode: one flag in privacy.json that keeps everything on this
// machine while it is on. This module owns the file, the check the network
// features consult (privacy_status), the rule for a URL that points to this
// machine (is_local_url), the check of a model provider and the opening of
// links in the desktop's browser.
//
// The mode fails closed: once privacy.json exists, a file that cannot be read
// or does not hold a valid flag counts as on, and privacy_state says why.
// Nothing is cached; each check reads the file afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/save_failure.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/codec/function_ref.hpp"

namespace mvd {

// The stored flag, and the reply of privacy_set.
struct PrivacyLock {
  bool local_only = false;

  static constexpr auto json_fields() {
    return codec::record<PrivacyLock>("PrivacyLock", codec::field("local_only", &PrivacyLock::local_only));
  }
};

// The reply of the privacy_status command: the flag, and when the file could
// not be read, why the mode is held on (omitted otherwise).
struct PrivacyState {
  bool local_only = false;
  std::string unreadable;

  static constexpr auto json_fields() {
    return codec::record<PrivacyState>("PrivacyState", codec::field("local_only", &PrivacyState::local_only),
                                       codec::defaulted("unreadable", &PrivacyState::unreadable).omit_if_empty());
  }
};

// MVD_PRIVACY_FILE as given (untrimmed) when it is not blank, else the data
// folder's "privacy.json"; nothing when there is no data folder.
std::optional<std::filesystem::path> privacy_file_path();

// How the user's texts name privacy.json.
extern const StateFileKind kPrivacyKind;

PrivacyState privacy_state();
// True while local-only mode is on (or held on by an unreadable file).
bool privacy_status();
// Stores the flag atomically; "privacy storage is unavailable" when there is
// no location, else the write's error text.
Result<PrivacyLock> privacy_set(bool enabled);

// An absolute http(s) URL without user name or password whose host is
// localhost (any case, no subdomain, no trailing dot), an IPv4 address in
// 127.0.0.0/8 or the IPv6 loopback ::1, as the WHATWG URL Standard reads it.
bool is_local_url(std::string_view text);

// While the mode is on, only the managed local runtime and local endpoints
// (an empty Ollama URL meaning the default local one) are allowed.
Result<void> privacy_check_runtime(std::string_view runtime_id, std::string_view base_url);

// Opens an http(s) link in the desktop's browser, refusing other addresses
// and, while the mode is on, addresses that are not local. The second form
// hands the normalised URL to `open` instead of the desktop.
Result<void> open_http_link(std::string_view url);
Result<void> open_http_link(std::string_view url, FunctionRef<Result<void>(const std::string&)> open);

}  // namespace mvd
