// A process's swapped-out memory from its status file under a scratch proc
// root, and from this very process.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/process_usage.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

TEST(ProcessSwap, ReadsVmSwapInBytes) {
  test::TempDir root;
  const std::pair<const char*, std::optional<std::uint64_t>> rows[] = {
      {"Name:\tllama-server\nVmRSS:\t  1000 kB\nVmSwap:\t  2048 kB\n", 2048u * 1024},
      {"VmSwap:\t0 kB\n", 0u},
      {"Name:\tkernel-thread\n", std::nullopt},
      {"VmSwap:\tbeaucoup\n", std::nullopt},
      {"VmSwap:\t18014398509481984 kB\n", std::nullopt},  // beyond 64 bits in bytes
  };
  for (const auto& [status, bytes] : rows) {
    test::write_file(root / "42" / "status", status);
    EXPECT_EQ(platform::process_swap_bytes(42, root.path().c_str()), bytes) << status;
  }
  EXPECT_EQ(platform::process_swap_bytes(43, root.path().c_str()), std::nullopt);
  EXPECT_TRUE(platform::process_swap_bytes(static_cast<std::uint32_t>(::getpid())).has_value());
}

}  // namespace
}  // namespace mvd
