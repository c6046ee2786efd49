// The steps between a patch candidate and a change set, and the small
// helpers of review and apply.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/changes/change_review.hpp"
#include "agent/changes/patch_candidate.hpp"
#include "records/json/parse.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using V = std::vector<std::string>;

// Text is cut at each "\n", so n newlines give n + 1 elements: empty text still gives one empty
// line, and a final newline leaves an empty last element.
TEST(ChangeHelpers, LineTexts) {
  EXPECT_EQ(collect_line_texts(""), V{""});
  EXPECT_EQ(collect_line_texts("\n"), (V{"", ""}));
  // All carriage returns at the end of a line go, not just one; a carriage return inside a line
  // stays, as "a\rb" below shows.
  EXPECT_EQ(collect_line_texts("x\r\r"), V{"x"});
  EXPECT_EQ(collect_line_texts("a\r\nb\r\n"), (V{"a", "b", ""}));
  EXPECT_EQ(collect_line_texts("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(collect_line_texts("a\rb"), V{"a\rb"});
}

TEST(ChangeHelpers, KeptLinesAndFileChanges) {
  const std::vector<ReviewLine> lines = {{"context", "1"}, {"removed", "2"}, {"added", "3"}, {"context", "4"}};
  // The flags pair with the lines by index, so both vectors have the same length, and the kept
  // lines stay in their order.
  EXPECT_EQ(keep_marked_lines(lines, {false, true, true, false}),
            (std::vector<ReviewLine>{{"removed", "2"}, {"added", "3"}}));
  EXPECT_TRUE(keep_marked_lines(lines, {false, false, false, false}).empty());

  PatchCandidate candidate;
  // Two states share the path "a.txt", with after hashes 10 and 20. The lookup takes the first
  // match, so both copies of the file below get 10.
  candidate.file_states = {{"a.txt", ContentHash{1}, ContentHash{10}, CandidateFileState::kChanged},
                           {"a.txt", ContentHash{1}, ContentHash{20}, CandidateFileState::kChanged},
                           {"gone.txt", ContentHash{2}, std::nullopt, CandidateFileState::kDeleted}};
  CandidateFile a;
  a.before_hash = ContentHash{1};
  a.relative_path = "a.txt";
  a.operation = "modify";
  a.proposed_content = "new";
  a.rationale = "pourquoi";
  a.diff = "--- a/a.txt\n";
  a.lines = {{"added", "new"}};
  a.additions = 1;
  CandidateFile gone;
  gone.before_hash = ContentHash{2};
  gone.relative_path = "gone.txt";
  gone.operation = "delete";
  CandidateFile unknown;
  unknown.relative_path = "A.txt";  // no state of that exact path
  unknown.operation = "create";
  const auto changes = file_changes_from_candidate({a, a, gone, unknown}, candidate);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].after_hash, ContentHash{10});
  EXPECT_EQ(changes[1].after_hash, ContentHash{10});
  // The two empty after hashes have different causes: "gone.txt" has a state without one, while
  // "A.txt" matches no state, because paths compare with case.
  EXPECT_FALSE(changes[2].after_hash);
  EXPECT_FALSE(changes[3].after_hash);
  EXPECT_FALSE(changes[3].before_hash);
  for (const auto& c : changes) {
    EXPECT_EQ(c.disposition, "retained");
    EXPECT_TRUE(c.previous_content.empty());
  }
  EXPECT_EQ(changes[0].proposed_content, "new");
  EXPECT_EQ(changes[0].diff, "--- a/a.txt\n");
  EXPECT_EQ(changes[0].lines, a.lines);
  EXPECT_EQ(clone_task_file_changes(changes), changes);
}

TEST(ChangeHelpers, ObjectKeysInByteOrder) {
  auto v = json::parse(R"({"replacements":1,"path":2,"edits":3,"Path":4})");
  ASSERT_TRUE(v);
  // Byte order puts capitals before small letters: 'P' is 0x50 and 'e' is 0x65, so "Path" comes
  // first whatever the order in the text.
  EXPECT_EQ(json_object_keys(v->as_object()), (V{"Path", "edits", "path", "replacements"}));
  EXPECT_TRUE(json_object_keys(json::Object{}).empty());
}

TEST(ChangeHelpers, RetainedChangesAndTheirPaths) {
  std::vector<TaskFileChange> files(4);
  const char* dispositions[] = {"retained", "discarded", "reverted", "retained"};
  for (int i = 0; i < 4; ++i) {
    files[i].relative_path = "f" + std::to_string(i);
    files[i].disposition = dispositions[i];
  }
  const auto& view = files;
  EXPECT_EQ(file_change_paths(retained_file_changes(view)), (V{"f0", "f3"}));
  // The loop writes through the returned elements, so they must refer into the caller's vector.
  // With copies, the next check would still find f0 and f3.
  for (TaskFileChange& f : retained_file_changes(files)) f.disposition = "reverted";
  EXPECT_TRUE(file_change_paths(retained_file_changes(view)).empty());
}

TEST(ChangeHelpers, SiblingNamesAndTestArgument) {
  test::TempDir dir;
  dir.write("changed.js", "");
  // The named file is left out of its own siblings, so a folder holding nothing else gives an
  // empty list.
  EXPECT_TRUE(sibling_entry_names(dir.path(), "changed.js", 12).empty());
  for (int i = 0; i < 20; ++i) dir.write("other" + std::to_string(i), "");
  // This name is not valid UTF-8 and must not appear in the list, which stops at 12 of the 20
  // other names.
  dir.write(std::string("bad\xff"), "");
  const V names = sibling_entry_names(dir.path(), "changed.js", 12);
  EXPECT_EQ(names.size(), 12u);
  for (const auto& n : names) {
    EXPECT_NE(n, "changed.js");
    EXPECT_EQ(n.rfind("other", 0), 0u) << n;
  }
  // A folder that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(sibling_entry_names(dir.path() / "absent", std::nullopt, 12).empty());

  auto command = platform::ProcessSpec::of("node", {"--test"});
  // The path is appended as one argument, so its space needs no quoting.
  add_test_file_argument(command, "/w/tests/a b.test.js");
  EXPECT_EQ(command.args, (V{"--test", "/w/tests/a b.test.js"}));
}

}  // namespace
}  // namespace mvd
