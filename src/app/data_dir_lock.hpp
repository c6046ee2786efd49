// One program per data folder. The lock is flock on the data folder itself,
// held for the life of the process: the kernel drops it when the process
// ends, however it ends, so a killed program never keeps the next one out.
// A second program on a locked folder learns it before it reads or writes
// anything there, and does not wait. The holder also says what it is (the
// window, or which windowless tool) by a shared record lock on one byte of
// the folder whose offset names it, taken before the flock and dropped with
// it: a second program reads it back and names the holder in its refusal.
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

// What holds a data folder: the program's window, or one of its tools that
// work without a window.
enum class DataDirHolder { Window = 1, Ipc = 2, CapabilitySeed = 3 };

// Takes the lock of the data folder `app_data_dir` gives (the folder is made
// when missing, mode 0700) and keeps it until the process ends. Taking it
// again in the same process is a no-op. Without a data folder there is
// nothing to lock and the call succeeds.
std::optional<DataDirLockFailure> hold_data_dir_lock(DataDirHolder holder);

}  // namespace mvd
