// Said once at start, for each state file of the program that is there but
// does not serve: an older copy that will be loaded in its place (naming
// both files), a file of which nothing reads, a folder, a link or a file
// the program may not read in a file's place. Each is judged by what its
// own reader accepts, not only by whether it parses as JSON. The features
// that read these files would otherwise show defaults or an empty list
// with no word.
#pragma once

namespace mvd {

// One start notice per such file.
void report_state_file_notices();

}  // namespace mvd
