// What the program leaves behind and removes at its next start: the
// temporaries of writes a kill cut short, in its own folders (never a
// project or a user's folder in the data folder) and of its own pattern
// only, the backups cut before their manifest, all but the newest 5 restore
// safety folders and dated placement copies, and the pasted images of
// programs that ended. Runs once the interrupted work is recovered (which
// may still need a safety folder) and the data folder is locked (no other
// program writes there).
#pragma once

#include <cstddef>

namespace mvd {

inline constexpr std::size_t kKeptRestoreSafetyFolders = 5;
inline constexpr std::size_t kKeptPlacementCopies = 5;

// Removes them, and says in one start notice what was removed, naming it
// (none when nothing was).
void remove_start_leftovers();

}  // namespace mvd
