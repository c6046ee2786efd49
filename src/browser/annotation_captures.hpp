// Pointing at a page element and attaching pictures: the in-page picker of
// a tab (in our own script world, out of the page's reach), tab captures,
// and PNG files stored privately for a message to attach.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd::browser {

inline constexpr std::string_view kCaptureFolderName = "mvd-annotation-captures";
inline constexpr std::size_t kCaptureTextLimit = 1'500'000;

// Milliseconds since 1970 UTC; replaceable so that tests can fix the time.
using CaptureClock = std::function<std::int64_t()>;
std::int64_t capture_clock_now();

Result<void> browser_annotate(std::string_view tab_id, bool enabled);
Result<json::Value> browser_annotation(std::string_view tab_id);
Result<json::Value> browser_capture(std::string_view tab_id, std::uint64_t generation, bool include_image);
Result<std::string> capture_annotation_view(double x, double y, double width, double height);
Result<std::string> save_annotation_png(std::string_view image);

// Writes the PNG bytes to a new file "annotation-<ms>-<pid>.png" in the
// private capture folder of `base` (the user's temporary folder when
// empty); a name already taken moves on to the next millisecond.
Result<std::string> store_annotation_png(std::string_view png, const CaptureClock& clock = capture_clock_now,
                                         const std::filesystem::path& base = {});

}  // namespace mvd::browser
