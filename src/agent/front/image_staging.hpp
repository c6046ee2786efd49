// Images for the front model. A pasted image lives only in the page, so the
// page sends its bytes (base64) and gets back the path of a staged file,
// "paste-<pid>.png" or ".jpg" in the data folder's "vision-stage" (one file
// per kind and process; a new paste replaces it). Without a data folder the
// files go into a private folder made once per process with mkdtemp under
// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp. Attachments are read back once
// through one descriptor, never following a link, and come out as the kind
// word, ":" and the bytes in standard padded base64.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

#include "platform/result.hpp"

namespace mvd {

inline constexpr std::uint64_t kImageSizeLimit = 8388608;  // 8 MiB, for staging and attachments

// "png" for the 8-byte PNG signature, "jpeg" for FF D8 FF; otherwise
// "Image non acceptée. Utilise un fichier PNG ou JPEG.".
Result<std::string> detect_image_kind(std::string_view bytes);

// The body of `vision_stage_image`: the full path of the staged file.
Result<std::string> vision_stage_image(std::string_view data);

// The encoded attachment ("png:…" or "jpeg:…") of the image at `path`.
Result<std::string> load_image_attachment(std::string_view path);

// At start: removes the staged files ("paste-<pid>.*") and the fallback
// folders ("mvd-vision-<pid>-*") of this user whose process no longer runs.
// Links and entries of other users stay. Never fails. The paths removed.
std::vector<std::filesystem::path> remove_stale_staged_images();

}  // namespace mvd
