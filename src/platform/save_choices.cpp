/*
 * Keeps two short lists of resolved paths, one for saving and one for opening, shared by all
 * threads under one mutex. Paths are resolved both when stored and when asked about, so different
 * spellings of one place match.
 */
#include "platform/save_choices.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace mvd::platform {
namespace {

constexpr std::size_t kKeptChoices = 16;

std::mutex g_mutex;
std::deque<std::filesystem::path> g_choices;
std::deque<std::filesystem::path> g_opened;

// Where a path leads, links and "." and ".." resolved as far as they exist.
std::filesystem::path location(const std::filesystem::path& path) {
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet, as with a new file.
  auto where = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path.lexically_normal() : where;
}

void remember(std::deque<std::filesystem::path>& kept, const std::filesystem::path& path) {
  const auto where = location(path);
  std::lock_guard lock(g_mutex);
  kept.push_back(where);
  // The 17th choice pushes out the oldest.
  if (kept.size() > kKeptChoices) kept.pop_front();
}

}  // namespace

void remember_save_choice(const std::filesystem::path& path) { remember(g_choices, path); }

bool take_save_choice(const std::filesystem::path& path) {
  const auto where = location(path);
  std::lock_guard lock(g_mutex);
  auto it = std::find(g_choices.begin(), g_choices.end(), where);
  if (it == g_choices.end()) return false;
  // Removes one entry only, so a path chosen twice can be taken twice.
  g_choices.erase(it);
  return true;
}

void remember_open_choice(const std::filesystem::path& path) { remember(g_opened, path); }

bool is_open_choice(const std::filesystem::path& path) {
  const auto where = location(path);
  std::lock_guard lock(g_mutex);
  return std::find(g_opened.begin(), g_opened.end(), where) != g_opened.end();
}

}  // namespace mvd::platform
