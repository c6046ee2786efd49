// The JSON store's process-wide lock (defined with the store), for work that
// reads or writes store files outside the store and must not interleave with
// a save. Take it before the atomic writer's lock, never while holding that.
#pragma once

#include <mutex>

namespace mvd {

std::mutex& json_store_lock();

}  // namespace mvd
