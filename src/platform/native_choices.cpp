#include "platform/native_choices.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace mvd::platform {
namespace {

constexpr std::size_t kKeptChoices = 256;

std::mutex choices_mutex;
std::deque<std::filesystem::path> choices;

std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  return ec ? path : c;
}

}  // namespace

void note_native_choice(const std::filesystem::path& path) {
  if (path.empty()) return;
  auto c = canonical_or_given(path);
  std::lock_guard lock(choices_mutex);
  choices.push_back(std::move(c));
  if (choices.size() > kKeptChoices) choices.pop_front();
}

bool chosen_natively(const std::filesystem::path& path) {
  if (path.empty()) return false;
  const auto c = canonical_or_given(path);
  std::lock_guard lock(choices_mutex);
  return std::find(choices.begin(), choices.end(), c) != choices.end();
}

}  // namespace mvd::platform
