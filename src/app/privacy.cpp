/*
 * Keeps the local-only flag on disk and applies it to model providers and links. Both checks go
 * through privacy_status, which reads the file through privacy_state, so a change takes effect at
 * the next check. An address is first judged by its form, and the flag decides only where the
 * address or the runtime is not local by itself.
 */
#include "app/privacy.hpp"

#include <system_error>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "net/url.hpp"
#include "platform/atomic_file.hpp"
#include "platform/shell_open.hpp"
#include "platform/utf8.hpp"

namespace mvd {

namespace {

constexpr std::string_view kRemoteProviderRefused = "Mode local uniquement : un fournisseur distant est interdit.";
constexpr std::string_view kLinkRefused = "Lien refusé.";
constexpr std::string_view kLinkNotLocal = "Mode local uniquement : l'ouverture de ce lien est interdite.";
constexpr std::string_view kLinkNotOpened = "Impossible d'ouvrir le lien.";

// Builds the state for a file that exists but gives no usable flag: the mode is on, and the text
// carries the path with the cause as technical details.
PrivacyState held_on(const std::filesystem::path& path, const std::string& why) {
  PrivacyState state;
  state.local_only = true;
  state.unreadable = with_technical_details(i18n_translate("privacy.unreadable") + " (" + path.string() + ")", why);
  return state;
}

bool is_web_scheme(const net::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

}  // namespace

const StateFileKind kPrivacyKind{"le mode local uniquement", "Le réglage de confidentialité"};

std::optional<std::filesystem::path> privacy_file_path() { return override_path(env::privacy_file); }

PrivacyState privacy_state() {
  auto path = privacy_file_path();
  if (!path) return {};
  // A link in the file's place is not followed: it holds the mode on.
  auto file = platform::read_regular_file_no_link(*path);
  if (!file.ok()) {
    // Only nothing at all at the path means the mode was never set.
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone is not taken for an
    // absent file. The error code only prevents a throw; a failed lookup yields another type than
    // not_found and so holds the mode on.
    auto status = std::filesystem::symlink_status(*path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    return held_on(*path, file.message());
  }
  if (!platform::is_valid_utf8(file->bytes)) return held_on(*path, "invalid UTF-8");
  auto lock = codec::from_text<PrivacyLock>(file->bytes);
  if (!lock.ok()) return held_on(*path, lock.message());
  PrivacyState state;
  state.local_only = lock->local_only;
  return state;
}

// Drops the reason for a held-on mode, which only privacy_state gives.
bool privacy_status() { return privacy_state().local_only; }

Result<PrivacyLock> privacy_set(bool enabled) {
  auto path = privacy_file_path();
  if (!path) return fail("privacy storage is unavailable");
  PrivacyLock lock{enabled};
  TRY(write_state_file<PrivacyLock>(*path, codec::to_pretty(lock), kPrivacyKind));
  // Reached only after the write succeeded, so the reply never announces a flag that was not
  // stored.
  return lock;
}

bool is_local_url(std::string_view text) {
  auto url = net::parse_url(trim_white_space(text));
  return url.ok() && is_web_scheme(*url) && !url->has_credentials() && net::is_loopback_host(*url);
}

Result<void> privacy_check_runtime(std::string_view runtime_id, std::string_view base_url) {
  // The runtimes of this machine pass either way: the lock file is read
  // only for a remote one, the one case where it decides.
  if (runtime_id == "mvd-local-gguf") return {};
  // An empty base_url does not parse as an absolute URL, so here it counts as remote, unlike for
  // Ollama below.
  if (runtime_id == "openai-compatible" && is_local_url(base_url)) return {};
  if (runtime_id == "ollama" && (trim_white_space(base_url).empty() || is_local_url(base_url))) return {};
  // Any other runtime id lands here even with a loopback base_url, and is refused while the mode
  // is on.
  if (!privacy_status()) return {};
  return fail(std::string(kRemoteProviderRefused));
}

Result<void> open_http_link(std::string_view url, FunctionRef<Result<void>(const std::string&)> open) {
  std::string_view trimmed = trim_white_space(url);
  auto parsed = net::parse_url(trimmed);
  if (!parsed.ok() || !is_web_scheme(*parsed) || parsed->has_credentials() ||
      parsed->host_kind == net::HostKind::None || parsed->host_kind == net::HostKind::Empty)
    return fail(std::string(kLinkRefused));
  // Comes after the form check, so a malformed link gets the same refusal whether the mode is on
  // or off.
  if (privacy_status() && !is_local_url(trimmed)) return fail(std::string(kLinkNotLocal));
  // The parsed form is opened rather than the caller's text, so what opens is what was checked.
  // The opener's own error is replaced by a fixed sentence.
  if (!open(parsed->href()).ok()) return fail(std::string(kLinkNotOpened));
  return {};
}

Result<void> open_http_link(std::string_view url) {
  return open_http_link(url, [](const std::string& href) { return platform::shell_open(href); });
}

}  // namespace mvd
