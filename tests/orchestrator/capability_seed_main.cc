// mvd-capability-seed: records a capability proof for tests outside C++
// (the page tests, the front turn benchmark), as a passed probe would, in
// the capability cache of the environment's data folder.
//
//   mvd-capability-seed [--beside-the-program] RUNTIME_ID BASE_URL MODEL [front] [agent] [vision]
//
// Like the program it holds the data folder's lock while it writes, so it
// refuses a folder that a program holds; a test that seeds the folder of a
// program it runs says so with --beside-the-program.
#include <iostream>
#include <string>
#include <string_view>

#include "app/data_dir_lock.hpp"
#include "models/capability/capability_cache.hpp"
#include "runtime/runtime_selection.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--beside-the-program") {
    --argc;
    ++argv;
  } else if (auto refused = mvd::hold_data_dir_lock(mvd::DataDirHolder::CapabilitySeed)) {
    std::cerr << "mvd-capability-seed: " << refused->text << "\n";
    return 1;
  }
  if (argc < 4) {
    std::cerr << "usage: mvd-capability-seed RUNTIME_ID BASE_URL MODEL [front] [agent] [vision]\n";
    return 2;
  }
  bool front = false, agent = false, vision = false;
  for (int i = 4; i < argc; ++i) {
    const std::string_view role = argv[i];
    if (role == "front") front = true;
    else if (role == "agent") agent = true;
    else if (role == "vision") vision = true;
    else {
      std::cerr << "mvd-capability-seed: unknown role " << role << "\n";
      return 2;
    }
  }
  const mvd::CapabilityOutcome outcome{"", true, agent, agent, agent, agent, front, agent, vision};
  auto recorded = mvd::record_capability_outcome(
      mvd::model_capability_cache_path(), mvd::RuntimeStore::make(argv[1], "", "", argv[2], std::nullopt), argv[3],
      outcome);
  if (!recorded.ok()) {
    std::cerr << "mvd-capability-seed: " << recorded.message() << "\n";
    return 1;
  }
  if (!mvd::find_cached_capability(mvd::model_capability_cache_path(), argv[1],
                                   mvd::capability_endpoint_fingerprint(argv[1], argv[2]), argv[3])) {
    std::cerr << "mvd-capability-seed: the proof was not kept (runtime stamp: " << mvd::capability_runtime_stamp(argv[1])
              << ", subject: " << mvd::capability_subject_fingerprint(argv[1], argv[3]) << ")\n";
    return 1;
  }
  return 0;
}
