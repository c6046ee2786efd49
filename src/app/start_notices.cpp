/*
 * Keeps the start's notices in one process-wide list behind a mutex. Reporting prints the text,
 * then appends it under the lock, and readers get a copy, so they can go through it while more
 * notices arrive. Reading does not empty the list, so asking twice gives the earlier texts again.
 */
#include "app/start_notices.hpp"

#include <cstdio>
#include <mutex>

#include "app/message_catalog.hpp"
#include "platform/private_files.hpp"

namespace mvd {
namespace {

std::mutex g_lock;
std::vector<std::string> g_notices;

}  // namespace

void report_start_notice(std::string text) {
  std::fprintf(stderr, "mirvalde: %s\n", text.c_str());
  std::lock_guard lock(g_lock);
  g_notices.push_back(std::move(text));
}

std::vector<std::string> start_notices() {
  std::lock_guard lock(g_lock);
  return g_notices;
}

void clear_start_notices_for_tests() {
  std::lock_guard lock(g_lock);
  g_notices.clear();
}

std::string notice_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out.append(out.empty() ? "" : ", ").append(n);
  return out;
}

// Only the three refusals compared here have a text of their own; another `why` is shown as
// technical details.
void report_journal_left(std::string_view what, const std::filesystem::path& journal, std::string_view why) {
  const std::string kind = i18n_translate(what);
  const std::string path = journal.string();
  const auto text = [&](std::string_view key) { return i18n_translate(key, {{"what", kind}, {"path", path}}); };
  if (why == platform::kNotOwnFile) return report_start_notice(text("start.journal_not_own"));
  if (why == platform::kNotARegularFile || why == platform::kLinkAtEntry)
    return report_start_notice(text("start.journal_not_a_file"));
  report_start_notice(with_technical_details(text("start.journal_unreadable"), why));
}

}  // namespace mvd
