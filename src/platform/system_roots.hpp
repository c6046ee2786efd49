// Where the machine readers find the kernel's and the system's files: sysfs,
// procfs and the shared data folder. Tests point them at a fixture tree;
// /proc/self is never redirected.
#pragma once

#include <filesystem>

namespace mvd::platform {

struct SystemRoots {
  std::filesystem::path sys = "/sys";
  std::filesystem::path proc = "/proc";
  std::filesystem::path share = "/usr/share";
};

SystemRoots system_roots();
// Set before any reader runs (the test tools' start-up).
void set_system_roots_for_tests(SystemRoots roots);

}  // namespace mvd::platform
