/*
 * Switches an element picker on and off in a tab, reads back the element that was clicked, and
 * turns pictures into stored PNG files. Picker calls look the tab up, then run a script in its
 * view; browser_annotation parses the answer, masks it and marks it untrusted. Pictures reach
 * store_annotation_png from a capture of the main window or from base64 text, and that function
 * checks the PNG header and writes the file. browser_capture stands apart: it returns a summary of
 * a tab's image and writes no file.
 */
#include "browser/annotation_captures.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>
#include <vector>

#include "browser/embedded_browser.hpp"
#include "browser/page_reading.hpp"
#include "platform/private_files.hpp"
#include "platform/process_output.hpp"

namespace mvd::browser {
namespace {

// Starts with a space because refuse() joins it straight after a complete sentence.
constexpr std::string_view kNoAttachment = " Aucune pièce jointe n’est créée.";

Error refuse(std::string_view why) { return Error(std::string(why) + std::string(kNoAttachment)); }

// Installs the picker once per page, in our own script world: its globals
// are not the page's, so the page can neither read a pick nor forge one.
constexpr std::string_view kAnnotatorScript = R"JS((function () {
  if (window.__mvdAnnotator === true) { window.__mvdAnnotating = true; return 'on'; }
  window.__mvdAnnotator = true;
  window.__mvdAnnotating = true;
  var last = null;
  var lastOutline = '';
  var selectorOf = function (el) {
    var parts = [];
    for (var cur = el; cur && cur.nodeType === 1 && parts.length < 8; cur = cur.parentElement) {
      var tag = cur.tagName.toLowerCase();
      if (cur.id) { parts.unshift(tag + '#' + CSS.escape(cur.id)); break; }
      var part = tag;
      var parent = cur.parentElement;
      if (parent) {
        var same = Array.prototype.filter.call(parent.children, function (c) { return c.tagName === cur.tagName; });
        if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(cur) + 1) + ')';
      }
      parts.unshift(part);
    }
    return parts.join(' > ').slice(0, 1200);
  };
  document.addEventListener('click', function (ev) {
    if (window.__mvdAnnotating !== true) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    var t = ev.target;
    if (!t || typeof t.getBoundingClientRect !== 'function') return;
    if (last) last.style.outline = lastOutline;
    last = t;
    lastOutline = t.style.outline;
    t.style.outline = '2px solid #60a5fa';
    var r = t.getBoundingClientRect();
    var text = t.innerText || t.getAttribute('aria-label') || '';
    window.__mvdPick = {
      selector: selectorOf(t),
      text: String(text).replace(/\s+/g, ' ').slice(0, 600),
      tag: t.tagName.toLowerCase(),
      rect: { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) }
    };
  }, true);
  return 'on';
})())JS";

// Clears the flag but leaves the click listener installed, so clicks reach the page again. The
// last pick and its outline stay as they were.
constexpr std::string_view kAnnotatorOffScript = "(function () { window.__mvdAnnotating = false; return 'off'; })()";
// JSON.stringify(undefined) yields no text at all, so a page without a pick is turned into null
// first and still answers with valid JSON.
constexpr std::string_view kPickScript =
    "(function () { return JSON.stringify(window.__mvdPick === undefined ? null : window.__mvdPick); })()";

constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::string trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Four characters carry three bytes, and the extra 3 covers a group cut short: 10 characters give
// a buffer of 10 / 4 * 3 + 3 = 9 bytes. No character is ignored, so a line break inside the text
// fails. Since an end pointer is passed, libsodium can stop early and still report success;
// comparing it with the end of the text catches trailing characters.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// A write may take only part of the bytes, so the loop continues with the rest. A signal retries
// the same bytes; a result of 0 counts as failure, or the loop might never end.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::int64_t capture_clock_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 gives 0, which keeps a minus sign out of the file names.
  return std::max<std::int64_t>(0, ms);
}

Result<void> browser_annotate(std::string_view tab_id, bool enabled) {
  auto found = find_browser_tab(tab_id);
  if (!found) return Error(found.message());
  auto ran = run_page_script(found->webview, std::string(enabled ? kAnnotatorScript : kAnnotatorOffScript));
  if (!ran) return Error(ran.message());
  return {};
}

Result<json::Value> browser_annotation(std::string_view tab_id) {
  auto found = find_browser_tab(tab_id);
  if (!found) return Error(found.message());
  auto answer = run_page_script(found->webview, std::string(kPickScript));
  if (!answer) return Error(answer.message());
  json::Value pick(nullptr);
  // An answer that does not parse leaves the pick null, the same result as a page where nothing
  // was picked; it is not an error.
  if (auto parsed = parse_page_answer(*answer)) pick = std::move(parsed).value();
  mask_page_value(pick);
  json::Object o;
  o.set("tab_id", json::Value(found->tab_id));
  // Address, title and generation come from the snapshot taken before the script ran.
  o.set("url", json::Value(found->state.url));
  o.set("title", json::Value(found->state.title));
  o.set("generation", json::Value(found->state.generation));
  o.set("pick", std::move(pick));
  o.set("untrusted", json::Value(true));
  return json::Value(std::move(o));
}

Result<json::Value> browser_capture(std::string_view tab_id, std::uint64_t generation, bool include_image) {
  auto found = find_browser_tab(tab_id);
  if (!found) return Error(found.message());
  // The generation must be the one of the page the caller last saw. Zero is refused even when the
  // tab itself is still at zero, so a caller cannot capture before it has a real page number.
  if (generation == 0 || generation != found->state.generation)
    return Error(std::string("La référence est périmée. Relis la page avant d’agir."));
  auto summary = capture_tab_summary(found->webview, include_image);
  if (!summary) return Error(summary.message());
  json::Value v = std::move(summary).value();
  v.as_object().set("tab_id", json::Value(found->tab_id));
  v.as_object().set("url", json::Value(found->state.url));
  v.as_object().set("stored", json::Value(false));
  return v;
}

Result<std::string> capture_annotation_view(double x, double y, double width, double height) {
  // NaN compares false with everything and would slip through the range tests below, hence the
  // separate check. Width and height may be 2 to 8000 inclusive.
  const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
  if (!finite || x < 0 || y < 0 || width < 2 || width > 8000 || height < 2 || height > 8000)
    return refuse("Zone de capture invalide.");
  auto app = browser_app_handle();
  if (!app || !*app || !(*app)->has_main_window()) return refuse("Fenêtre principale introuvable.");
  auto png = capture_main_view_png(*app, x, y, width, height);
  if (!png) return Error(png.message());
  return store_annotation_png(*png);
}

Result<std::string> save_annotation_png(std::string_view image) {
  const std::string text = trim_space(image);
  // The limit applies to the base64 text before decoding: 1,500,000 characters are at most
  // 1,125,000 bytes of picture.
  if (text.empty() || text.size() > kCaptureTextLimit) return refuse("Capture vide ou trop grande.");
  auto bytes = decode_base64_strict(text);
  if (!bytes || bytes->empty()) return refuse("Capture illisible.");
  return store_annotation_png(*bytes);
}

Result<std::string> store_annotation_png(std::string_view png, const CaptureClock& clock,
                                         const std::filesystem::path& base) {
  // 24 bytes are the least that holds the signature (8), the first chunk's length and type (4 +
  // 4), and the width and height (4 + 4). Nothing beyond the signature is examined.
  if (png.size() <= 23 || !std::equal(kPngSignature, kPngSignature + 8, reinterpret_cast<const unsigned char*>(png.data())))
    return refuse("Ce n’est pas une image PNG.");
  auto folder = platform::open_own_temp_folder(base.empty() ? platform::user_temp_base() : base, kCaptureFolderName);
  if (!folder) return refuse("Dossier de capture inaccessible.");
  const std::string pid = std::to_string(::getpid());
  std::int64_t ms = clock();
  if (ms < 0) ms = 0;
  // A name already taken is never written over: a path attached to a
  // message keeps its picture.
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    const std::string name = "annotation-" + std::to_string(ms) + "-" + pid + ".png";
    // O_EXCL makes creation fail when the name exists, which is how a taken name is detected
    // without a gap between test and creation. The name is resolved against the open folder
    // handle, and mode 0600 keeps the file to its owner.
    platform::FileHandle fd(::openat(folder->handle.get(), name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      // Both counters advance, so if the names for 5000 and 5001 are taken, the third attempt uses
      // 5002. After 1000 taken names the call gives up.
      if (errno == EEXIST) continue;
      return refuse("Écriture de la capture impossible.");
    }
    // The path is returned only once the bytes are flushed; a file that could not be completed is
    // removed, so no truncated picture is left to attach.
    if (!write_all(fd.get(), png) || ::fsync(fd.get()) != 0) {
      ::unlinkat(folder->handle.get(), name.c_str(), 0);
      return refuse("Écriture de la capture impossible.");
    }
    return platform::decode_utf8_lossy((folder->path / name).string());
  }
  return refuse("Écriture de la capture impossible.");
}

}  // namespace mvd::browser
