#include "app/start_notices.hpp"

#include <cstdio>
#include <mutex>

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

}  // namespace mvd
