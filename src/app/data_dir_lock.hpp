// One program per data folder. The lock is flock on the data folder itself,
// held for the life of the process: the kernel drops it when the process
// ends, however it ends, so a killed program never keeps the next one out.
// A second program on a locked folder learns it before it reads or writes
// anything there, and does not wait.
#pragma once

#include <optional>
#include <string>

namespace mvd {

// Why the lock was not taken: another program holds it (`held_elsewhere`,
// with the French text for the user), or the folder cannot be made or locked.
struct DataDirLockFailure {
  bool held_elsewhere = false;
  std::string text;
};

// Takes the lock of the data folder `app_data_dir` gives (the folder is made
// when missing, mode 0700) and keeps it until the process ends. Taking it
// again in the same process is a no-op. Without a data folder there is
// nothing to lock and the call succeeds.
std::optional<DataDirLockFailure> hold_data_dir_lock();

}  // namespace mvd
