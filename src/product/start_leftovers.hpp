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

// A journal key the seal cannot use (damaged, or not the user's own file):
// set aside beside it and a new one made when no sealed journal waits (an
// apply's or a storage move's), said in a start notice; while one waits,
// kept, and the notice says what to do. Runs after the journals' recovery.
void repair_journal_key();

}  // namespace mvd
