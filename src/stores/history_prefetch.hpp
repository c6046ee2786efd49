// The chat history read ahead while the window and its page start, so that
// the page's first conversations_load finds its answer ready instead of
// waiting for the read and copy of a large history. The answer read ahead
// is used only while it still stands for the file: same path, and the file
// exactly as it was when the read began and ended (device, inode, size,
// modification and change times); anything else, and every failure, is
// loaded again as usual.
#pragma once

#include <future>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace mvd {

// Starts reading the history ahead on a thread of its own; a read ahead not
// taken yet is dropped. The future is ready once the read has ended (at
// once when none was started).
std::shared_future<void> prefetch_history();

// The compact history read ahead, once, when it still stands for the file;
// none otherwise (the caller loads the history itself).
std::optional<std::string> take_prefetched_history();

// Waits for the read ahead to end: whether it read the history well and
// still stands for the file. The read stays for take_prefetched_history.
bool prefetched_history_stands();

}  // namespace mvd
