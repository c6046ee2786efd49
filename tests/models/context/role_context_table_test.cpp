// The role context table under eight threads at once: writers and readers on
// shared names spelt in several cases and on names of their own. Afterwards
// every name has exactly one entry holding a value that was written, and
// the view's placement read runs with the table unlocked.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/context/role_context_table.hpp"
#include "platform/ascii_text.hpp"

namespace mvd {
namespace {

TEST(RoleContextTable, EightThreadsAtOnceKeepOneEntryPerName) {
  const std::vector<std::string> shared = {"threads-a", "Threads-A", " THREADS-A ", "threads-b", "THREADS-B"};
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<bool> go{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const std::string own = "threads-own-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const auto& name = shared[static_cast<std::size_t>(i + t) % shared.size()];
        const std::uint32_t size = 512u + static_cast<std::uint32_t>((i * kThreads + t) % 64) * 512u;
        if ((i + t) % 2 == 0) role_context_save(name, size);
        else record_active_context(name, size);
        record_active_context(own, 1024u + static_cast<std::uint32_t>(i));
        role_context_save(own, 100);  // below 512: ignored
        if (auto a = active_context_for_model(name); a && *a < 512) ++bad_reads;
        // The reader asks the table again: it would deadlock if the view
        // still held the lock.
        const auto view = view_role_context(name, [&](std::string_view n) {
          (void)active_context_for_model(n);
          return std::optional<std::uint32_t>(4096);
        });
        if (view.active < 512 || (view.configured != 0 && view.configured < 512)) ++bad_reads;
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad_reads.load(), 0);

  std::set<std::string> folded;
  int shared_entries = 0;
  for (const auto& e : role_context_entries()) {
    if (!e.model.starts_with("threads-") && !e.model.starts_with("Threads-") && !e.model.starts_with("THREADS-"))
      continue;
    EXPECT_TRUE(folded.insert(platform::ascii_lower(e.model)).second) << "two entries for " << e.model;
    if (!platform::ascii_lower(e.model).starts_with("threads-own-")) {
      ++shared_entries;
      EXPECT_GE(e.configured, 512u) << e.model;
      EXPECT_GE(e.active, 512u) << e.model;
      EXPECT_EQ(e.configured % 512, 0u);
      EXPECT_EQ(e.active % 512, 0u);
    } else {
      EXPECT_EQ(e.configured, 0u) << e.model;
      EXPECT_EQ(e.active, 1024u + kRounds - 1) << e.model;
    }
  }
  EXPECT_EQ(shared_entries, 2);
  EXPECT_EQ(folded.size(), 2u + kThreads);
}

}  // namespace
}  // namespace mvd
