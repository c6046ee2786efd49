/*
 * Checks that a ToolTrace written as JSON has a fixed key order, reads back equal except for its
 * excerpt, and is refused when required keys are missing.
 */
#include "agent/tasks/tool_trace.hpp"

#include <gtest/gtest.h>

namespace mvd {
namespace {

TEST(ToolTrace, JsonFormPutsBytesBeforeNoteAndLeavesTheExcerptOut) {
  ToolTrace t{"read_file", R"({"path":"src/a.rs"})", "ok", "req-1", "task-1", "sha256=unread;coverage=full",
              "fn main() {}", 12};
  EXPECT_EQ(codec::to_compact(t),
            R"({"tool":"read_file","arguments":"{\"path\":\"src/a.rs\"}","status":"ok","request_id":"req-1",)"
            R"("task_id":"task-1","bytes":12,"note":"sha256=unread;coverage=full"})");
  auto back = codec::from_text<ToolTrace>(codec::to_compact(t));
  ASSERT_TRUE(back.ok()) << back.message();
  // The JSON carries no excerpt, so the value read back has an empty one.
  ToolTrace expected = t;
  expected.excerpt.clear();
  EXPECT_EQ(back.value(), expected);
  EXPECT_FALSE(codec::from_text<ToolTrace>(R"({"tool":"x"})").ok());
}

}  // namespace
}  // namespace mvd
