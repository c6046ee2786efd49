/*
 * One set of roots for the process, held under a mutex; callers get copies, so a later change does
 * not alter what they hold.
 */
#include "platform/system_roots.hpp"

#include <mutex>

namespace mvd::platform {
namespace {

std::mutex g_mutex;
SystemRoots g_roots;

}  // namespace

SystemRoots system_roots() {
  std::lock_guard lock(g_mutex);
  return g_roots;
}

void set_system_roots_for_tests(SystemRoots roots) {
  std::lock_guard lock(g_mutex);
  g_roots = std::move(roots);
}

}  // namespace mvd::platform
