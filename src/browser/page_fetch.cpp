/*
 * Fetches one public page and reduces it to bounded text behind a banner. fetch_public_page checks
 * the address, sends the request and passes type and body to build_fetched_page, which chooses
 * between HTML and plain text; html_page_text strips the markup. Failures come back as error text,
 * and local-only mode refuses before the address is even checked.
 */
#include "browser/page_fetch.hpp"

#include <algorithm>
#include <chrono>

#include "app/privacy.hpp"
#include "app/trace_log.hpp"
#include "net/http.hpp"
#include "platform/ascii_text.hpp"
#include "platform/process_output.hpp"
#include "records/unicode_space.hpp"

namespace mvd::browser {
namespace {

// The window of the next 10 characters starts with `word` (ASCII case
// ignored). The words are ASCII, so comparing bytes gives the same answer as
// comparing characters: no byte of a multi-byte character is ASCII.
bool window_starts_with(std::string_view text, std::size_t at, std::string_view word) {
  constexpr std::size_t kWindow = 10;
  if (word.size() > kWindow || at + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = text[at + k];
    // Only the text is folded, so `word` must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[k]) return false;
  }
  return true;
}

bool visible_ascii(std::string_view value) {
  // Bytes from 0x80 up fail either way: a signed char is negative, an unsigned one is above 0x7E.
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

}  // namespace

std::string html_page_text(std::string_view html) {
  // Byte by byte over valid UTF-8: the markup signs are ASCII, and a
  // character's bytes are all kept or all dropped, since the state only
  // changes at "<" or ">".
  std::string out;
  out.reserve(html.size());
  // With a plain tag between "a" and "c" the buffer gets "a c". While `skipping` is set nothing is
  // copied, so a script block that is never closed drops the rest of the input.
  bool skipping = false, in_tag = false;
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '<' || skipping) {
      if (skipping || window_starts_with(html, i, "<script") || window_starts_with(html, i, "<style")) {
        if (window_starts_with(html, i, "</script") || window_starts_with(html, i, "</style")) {
          const auto close = html.find('>', i);
          skipping = false;
          // Steps over the whole closing tag, so a dropped block leaves no blank of its own.
          // Without a ">" the loop ends here.
          i = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          skipping = true;
          ++i;
        }
        continue;
      }
    }
    if (c == '>') {
      out += ' ';
      in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else if (!in_tag) {
      out += c;
    }
    ++i;
  }
  return collapse_unicode_space(out);
}

Result<FetchedPage> build_fetched_page(std::string_view content_type, std::string_view body, std::string_view url) {
  if (body.find('\0') != std::string_view::npos) return Error("unsupported binary content");
  const std::string type = platform::ascii_lower(content_type);
  // html_page_text expects valid UTF-8, so the decoding has to come first.
  const std::string decoded = platform::decode_utf8_lossy(body);
  std::string text;
  // A body that starts with "<" is read as HTML whatever its type: image/svg+xml passes that way,
  // while an image/png body without that start is refused.
  if (type.find("text/html") != std::string::npos || trim_unicode_space(decoded).starts_with("<")) {
    text = truncate_chars(html_page_text(decoded), kPageTextCap);
  } else if (type.empty() || type.find("text/plain") != std::string::npos ||
             type.find("application/json") != std::string::npos || type.find("text/") != std::string::npos) {
    text = truncate_chars(decoded, kPageTextCap);
  } else {
    return Error("unsupported binary content");
  }
  FetchedPage page;
  page.url = std::string(url);
  page.status = "ok";
  page.bytes = static_cast<std::uint32_t>(std::min<std::size_t>(body.size(), kPageBodyCap));
  // The banner goes in front before the second cut, so the page's end is what gets lost: the
  // banner takes 122 characters and leaves at most 7,878.
  page.text = truncate_chars(std::string(kUntrustedPageBanner) + text, kPageTextCap);
  // A body of exactly 65,536 bytes counts as cut, since its length cannot tell it from a longer
  // one. Text shortened to the character cap does not set this.
  page.truncated = body.size() >= kPageBodyCap;
  return page;
}

Result<FetchedPage> fetch_public_page(std::string_view url, const net::AddressPolicy& policy) {
  if (privacy_status()) return Error(std::string(kWebLocalOnlyRefusal));
  auto checked = net::check_public_http_url(url, policy);
  if (!checked.ok()) return Error(checked.message());
  net::HttpRequest request;
  request.url = checked->url.href();
  request.pinned = checked->pins();
  request.redirect_policy = net::public_redirect_policy(policy);
  request.total_timeout = std::chrono::seconds(8);
  request.connect_timeout = std::chrono::seconds(4);
  // A proxy would make the connection itself, and the pinned addresses would no longer decide
  // where it goes.
  request.no_proxy = true;
  request.body_cap = kPageBodyCap;
  request.truncate_at_cap = true;
  net::HttpResult response = net::http_request(request);
  if (!response.ok()) {
    const auto& e = response.error();
    return Error((e.after_head ? "response read failed: " : "fetch failed: ") + e.message);
  }
  std::string content_type;
  // A header with other bytes counts as absent; the empty type then means plain text unless the
  // body starts with "<".
  if (auto header = response->header("Content-Type"); header && visible_ascii(*header)) content_type = *header;
  return build_fetched_page(content_type, response->body, checked->url.href());
}

Result<FetchedPage> run_fetch_page_tool(std::string_view url) { return fetch_public_page(url); }

}  // namespace mvd::browser
