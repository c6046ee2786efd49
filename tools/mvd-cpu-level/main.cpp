// Test-loads each CPU level of a runtime package folder and prints the one
// to use: the most capable level that served a request on this machine.
//   mvd-cpu-level <package folder> <model.gguf> <level>...   (least capable first)
// Each level's outcome goes to the standard error as "<level> served" or
// "<level> failed: <why>"; the chosen level alone to the standard output.
// Exit status 1 when no level served.
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/cpu_variants.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: mvd-cpu-level <package folder> <model.gguf> <level>...\n");
    return 2;
  }
  const std::vector<std::string> levels(argv + 3, argv + argc);
  const auto choice = mvd::cpu_variants::choose_cpu_variant(argv[1], levels, argv[2]);
  for (const auto& check : choice.checks) {
    if (check.served)
      std::fprintf(stderr, "%s served\n", check.name.c_str());
    else {
      std::string detail = check.detail;  // one line per level
      for (char& c : detail)
        if (c == '\n' || c == '\r') c = ' ';
      std::fprintf(stderr, "%s failed: %s\n", check.name.c_str(), detail.c_str());
    }
  }
  if (!choice.chosen) return 1;
  std::printf("%s\n", choice.chosen->c_str());
  return 0;
}
