/*
 * Checks the command table and its lookup: each name leads to its own entry, near misses lead to
 * none, and a lookup takes no memory from the heap. The counts of names, kinds and quoted commands
 * are fixed figures, so a change to the table has to be matched here. To count allocations, the
 * global new and delete operators are replaced for the whole test program, while a per-thread flag
 * limits the counting to the lookups themselves.
 */
#include "ipc/command_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>

namespace {

// Counts allocations on this thread while armed, to show that lookups make none.
thread_local bool counting = false;
// Kept per thread, like the flag, so that allocations on other threads neither disturb the count
// nor race with it.
thread_local std::size_t allocations = 0;

}  // namespace

namespace {
// malloc may return null for a size of zero, which the callers would take for lack of memory.
// Asking for at least one byte keeps null as the sign of failure only.
void* counted_alloc(std::size_t n) {
  if (counting) ++allocations;
  return std::malloc(n ? n : 1);
}
}  // namespace

// Every plain form is replaced, so that each new meets its own delete.
void* operator new(std::size_t n) {
  // The throwing forms must never return null, so a failed allocation becomes bad_alloc; the
  // nothrow forms below hand the null on.
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
// Every new above takes its memory from malloc, so each form of delete has to give it back with
// free; the size, where passed, isn't needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace mvd::ipc {
namespace {

TEST(CommandTable, EveryNameIsFoundAsItself) {
  auto table = command_table();
  // The kinds counted in the next test add up to the same number: 121 + 95 + 8 = 224.
  ASSERT_EQ(table.size(), 224u);
  std::set<std::string_view> seen;
  for (const auto& c : table) {
    // The copy proves that names are compared by content, not by address. The result must still
    // point to the table's own entry.
    std::string copy(c.name);  // a different buffer than the table's
    EXPECT_EQ(find_command(copy), &c) << c.name;
    EXPECT_TRUE(seen.insert(c.name).second) << "twice: " << c.name;
  }
}

TEST(CommandTable, KindsAndOwners) {
  std::size_t sync = 0, async = 0, decoded = 0;
  for (const auto& c : command_table()) {
    // A comparison adds 1 when true and 0 when false.
    sync += c.kind == CommandKind::Sync;
    async += c.kind == CommandKind::Async;
    decoded += c.kind == CommandKind::Decoded;
  }
  EXPECT_EQ(sync, 121u);
  EXPECT_EQ(async, 95u);
  EXPECT_EQ(decoded, 8u);

  std::set<std::string_view> decoded_names;
  for (const auto& c : command_table())
    if (c.kind == CommandKind::Decoded) decoded_names.insert(c.name);
  EXPECT_EQ(decoded_names, (std::set<std::string_view>{"ssh_trust", "residency_save", "local_role_phases",
                                                       "local_runtime_save", "runtime_settings_get",
                                                       "runtime_settings_save", "conversations_recovery_status",
                                                       "model_calibration_finish_stage"}));

  struct Row {
    const char* name;
    CommandKind kind;
    int owner;
    bool quoted;
  };
  // A sample across kinds and owners. read_file is one of the eight names quoted in error texts;
  // workspace_overview has the same owner but is not quoted.
  const Row rows[] = {
      {"ssh_test", CommandKind::Async, 21, false},
      {"model_calibration_finish_stage", CommandKind::Decoded, 17, false},
      {"privacy_set", CommandKind::Sync, 1, false},
      {"ollama_models", CommandKind::Async, 6, false},
      {"agent_preset_switch", CommandKind::Async, 24, false},
      {"model_benchmark_cancel", CommandKind::Sync, 18, false},
      {"hardware_snapshot", CommandKind::Async, 12, false},
      {"read_file", CommandKind::Async, 19, true},
      {"workspace_overview", CommandKind::Async, 19, false},
      {"remote_docker_preview", CommandKind::Sync, 22, false},
      {"install_pending_update", CommandKind::Async, 26, false},
  };
  for (const auto& r : rows) {
    const CommandInfo* c = find_command(r.name);
    ASSERT_NE(c, nullptr) << r.name;
    EXPECT_EQ(c->kind, r.kind) << r.name;
    EXPECT_EQ(c->owner, r.owner) << r.name;
    EXPECT_EQ(c->quoted_in_errors, r.quoted) << r.name;
  }
  std::size_t quoted = 0;
  for (const auto& c : command_table()) quoted += c.quoted_in_errors;
  EXPECT_EQ(quoted, 8u);
  EXPECT_EQ(command_error_name(*find_command("run_tests")), "\"run_tests\"");
  EXPECT_EQ(command_error_name(*find_command("workspace_overview")), "workspace_overview");
}

TEST(CommandTable, NearMissesAreNotFound) {
  const std::string cases[] = {
      "",
      "ssh_tes",                          // 7 characters
      "model_calibration_finish_stagee",  // 31 characters
      std::string(28, 'a'),
      "model_capability_probe_filex",  // 28 characters, one added
      "Ollama_models",
      "ollama_models ",
      " ollama_models",
      "ollama_model",
      "ollama_modelss",
      "OLLAMA_MODELS",
      std::string("ollama_models\0", 14),
      "ollama\\u005fmodels",
      "ssh_test\n",
  };
  for (const auto& name : cases) EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
}

// The changed names keep their length, so a lookup can't turn them away by length alone and has to
// compare the characters.
TEST(CommandTable, EveryOneLetterChangeOfEveryNameMisses) {
  std::set<std::string_view> names;
  for (const auto& c : command_table()) names.insert(c.name);
  for (const auto& c : command_table()) {
    for (std::size_t i = 0; i < c.name.size(); ++i) {
      for (char repl : {'a', 'z', '_', 'A', 'e'}) {
        std::string m(c.name);
        if (m[i] == repl) continue;
        m[i] = repl;
        // A change may happen to produce another command's name, which is rightly found.
        if (names.count(m)) continue;
        EXPECT_EQ(find_command(m), nullptr) << m;
      }
    }
  }
}

TEST(CommandTable, LookupAllocatesNothing) {
  // Both strings are built before counting starts, so that their own buffers aren't counted. The
  // miss differs from a real name only in its last letter, which makes the lookup go as far as it
  // can before it fails.
  std::string hit = "model_download_status";
  std::string miss = "model_download_statue";
  allocations = 0;
  counting = true;
  const CommandInfo* a = find_command(hit);
  const CommandInfo* b = find_command(miss);
  // Counting stops before the checks, as the test framework may allocate while it evaluates them.
  counting = false;
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace mvd::ipc
