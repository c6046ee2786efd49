// Said once at start, for each state file of the program that is there but
// does not serve: an older copy that will be loaded in its place (naming
// both files), a file of which nothing reads, a folder, a link or a file
// the program may not read in a file's place. The features that read these
// files would otherwise show defaults or an empty list with no word.
#pragma once

namespace mvd {

// One start notice per such file; damaged JSON of the presets, the runtime
// selection, the SSH profiles, the storage settings and the model indexes
// is report_damaged_stores' to say.
void report_state_file_notices();

}  // namespace mvd
