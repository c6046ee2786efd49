// Saving a workspace file that the user edited. The save is optimistic:
// the file is written only while the disk still holds exactly the text the
// editor was shown, and anything that could turn a save into a loss (a
// partly shown file, a change behind the editor's back, content that is
// not text, a read-only file) is refused with a sentence the editor shows
// as it is. One process-wide lock makes each compare-then-write whole with
// respect to other saves; the file on disk is either untouched or wholly
// replaced.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/result.hpp"

namespace mvd::workspace {

inline constexpr std::size_t kSaveLargestText = 4'194'304;

Result<void> save_workspace_text_file(std::string_view workspace, std::string_view relative,
                                      std::string_view expected, std::string_view text);

}  // namespace mvd::workspace
