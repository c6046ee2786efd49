// The propose_patch argument object: operations, the schema check and its
// rejection text, the admission limits, the shape description and the merge
// of a later call's edits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agent/changes/patch_arguments.hpp"
#include "platform/utf8.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/json_args.hpp"

namespace mvd {
namespace {

using test::args;

using Lines = std::vector<std::string>;

// A valid edit of each operation, as a JSON object text.
std::string modify_edit(const std::string& path = "a.txt", const std::string& extra = "") {
  // The path and `extra` are pasted into the JSON unescaped, so `extra` has to bring its own
  // leading comma, as in `,"comment":"c"`, and the path may hold no quote or backslash.
  return R"({"path":")" + path + R"(","operation":"modify","rationale":"r","replacements":[{"old_text":"x","new_text":"y"}])" +
         extra + "}";
}

// The entries are joined as raw JSON text, so a test can put malformed edits in the list. The
// comma goes before every entry but the first; an empty list gives `{"edits":[]}`.
std::string edits(const std::vector<std::string>& list) {
  std::string out = R"({"edits":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]}";
}

TEST(PatchArguments, CanonicalOperations) {
  // Each row holds the written form and what it becomes. Case and surrounding blanks go, including
  // the no-break space and the em space of the last row. A word outside the synonyms comes back
  // cleaned but not refused: "rewrite" stays "rewrite", and "remove" does not turn into "delete".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"create", "create"}, {"ADD", "create"},     {" new ", "create"},        {"modify", "modify"},
      {"update", "modify"}, {"Write", "modify"},   {" Replace ", "modify"},    {"overwrite", "modify"},
      {"delete", "delete"}, {"rename", "rename"},  {"MOVE", "move"},           {"rewrite", "rewrite"},
      {"", ""},             {"\u00a0remove\u2003", "remove"},
  };
  for (const auto& [written, canonical] : rows) EXPECT_EQ(canonical_patch_operation(written), canonical) << written;
  // Since an unknown word passes through the canonical form unchanged, this second check is what
  // tells a real operation from "rewrite".
  EXPECT_TRUE(is_patch_operation("move"));
  EXPECT_FALSE(is_patch_operation("rewrite"));
}

TEST(PatchArguments, RejectionTextShape) {
  EXPECT_EQ(patch_rejection_text({"edits is empty"}),
            "Patch proposal rejected:\n- edits is empty\n- allowed operations: create, modify, delete, move, "
            "rename\n- no files were changed");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with the prefix.
  EXPECT_EQ(patch_rejection_text({"a", "b"}).rfind(kPatchRejectedPrefix, 0), 0u);
}

// The problem lines of a rejection text, between its first line and its two
// closing lines.
Lines problems_of(const std::string& text) {
  // Splitting "a\nb" pushes "a", moves start to 2, finds no further line feed, clamps the end to
  // 3, pushes "b" and leaves with start at 4. The `<=` in the loop keeps an empty last line, so a
  // text ending in a line feed would fail the comparison of the closing line.
  Lines lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Expectations are used here because gtest's ASSERT macros need a function that returns void.
  EXPECT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Patch proposal rejected:");
  EXPECT_EQ(lines[lines.size() - 2], "- allowed operations: create, modify, delete, move, rename");
  EXPECT_EQ(lines.back(), "- no files were changed");
  return Lines(lines.begin() + 1, lines.end() - 2);
}

// Each row runs through the full admission. A row with a refusal lists just its problem lines in
// their expected order; problems_of checks the frame around them.
TEST(PatchArguments, SchemaAndAdmissionTable) {
  struct Row {
    std::string arguments;
    std::optional<Lines> refusal;  // none: admitted
  };
  // The content is one blank: a create needs a non-empty string, and blanks count as content,
  // unlike in path, rationale and destination, where a blank value is reported as missing.
  const std::string create_ok = R"({"path":"n.txt","operation":"create","rationale":"r","content":" "})";
  // An unknown field does not refuse a call by itself: the edit with "comment" is admitted alone,
  // but is listed once edit 2 lacks its rationale. Two unknown fields, x and y, still give one
  // line. An empty operation is "missing", an unrecognised one "invalid". Edits are numbered from
  // 1, and four of them are still admitted.
  const std::vector<Row> rows = {
      {"{}", Lines{"- expected field: edits"}},
      {"[1,2]", Lines{"- expected field: edits"}},
      {"42", Lines{"- expected field: edits"}},
      {R"({"edits":{"path":"a"}})", Lines{"- expected field: edits"}},
      {R"({"edits":[]})", Lines{"- edits is empty"}},
      {R"({"edits":["modify a.txt"]})", Lines{"- edit 1 is not an object"}},
      {edits({R"({"path":"a.txt","operation":" Replace ","rationale":"r","replacements":[{"old_text":"x","new_text":"y"}]})"}),
       std::nullopt},
      {edits({R"({"path":"a.txt","operation":"rewrite","rationale":"r","content":"x"})"}),
       Lines{"- edit 1 invalid operation"}},
      {edits({R"({"path":"n.txt","operation":"create","rationale":"r","content":""})"}),
       Lines{"- edit 1 missing content"}},
      {edits({R"({"path":"n.txt","operation":"create","rationale":"r","content":7})"}),
       Lines{"- edit 1 missing content"}},
      {edits({create_ok}), std::nullopt},
      // A modify with content passes here and is refused by the edit step.
      {edits({R"({"path":"a.txt","operation":"modify","rationale":"r","content":null})"}), std::nullopt},
      {edits({R"({"path":"a.txt","operation":"modify","rationale":"r"})"}), Lines{"- edit 1 missing replacements"}},
      {edits({R"({"path":"a.txt","operation":"modify","rationale":"r","replacements":[]})"}),
       Lines{"- edit 1 missing replacements"}},
      {edits({modify_edit("a.txt", R"(,"comment":"c")"), R"({"path":"b.txt","operation":"delete"})"}),
       Lines{"- edit 1 has an unknown field", "- edit 2 missing rationale"}},
      {edits({modify_edit("a.txt", R"(,"comment":"c")")}), std::nullopt},
      {edits({R"({"path":"  ","operation":"","rationale":"\t","x":1,"y":2})"}),
       Lines{"- edit 1 has an unknown field", "- edit 1 missing path", "- edit 1 missing operation",
             "- edit 1 missing rationale"}},
      {edits({R"({"path":"a.txt","operation":"rename","rationale":"r","destination":" "})"}),
       Lines{"- edit 1 missing destination"}},
      {edits({R"({"path":"a.txt","operation":"move","rationale":"r","destination":"b/"})"}), std::nullopt},
      {edits({modify_edit("a"), modify_edit("b"), modify_edit("c"), modify_edit("d")}), std::nullopt},
  };
  for (const Row& row : rows) {
    const json::Value v = args(row.arguments);
    const std::optional<std::string> refused = admit_patch_arguments(v);
    if (!row.refusal) {
      EXPECT_FALSE(refused.has_value()) << row.arguments << "\n" << refused.value_or("");
      continue;
    }
    // This has to be fatal, because the next lines dereference the optional.
    ASSERT_TRUE(refused.has_value()) << row.arguments;
    EXPECT_EQ(problems_of(*refused), *row.refusal) << row.arguments;
    // For a structural problem the admission hands on the text of the schema check unchanged.
    // Admitted rows skip this comparison, since the schema check returns a rejection text even for
    // well-formed arguments, as the next test shows.
    EXPECT_EQ(check_patch_arguments_schema(v), *refused) << row.arguments;
  }
}

TEST(PatchArguments, CountLimitComesAfterTheStructuralCheck) {
  // Five different paths, one more than the four that the table above admits, so that nothing but
  // the count can refuse them.
  const std::vector<std::string> five = {modify_edit("a"), modify_edit("b"), modify_edit("c"), modify_edit("d"),
                                         modify_edit("e")};
  EXPECT_EQ(admit_patch_arguments(args(edits(five))), std::string("patch file count exceeds the limit"));
  std::vector<std::string> one_bad = five;
  // The list still has five entries, so it breaks both rules; the missing rationale must win.
  // Index 3 is reported as edit 4.
  one_bad[3] = R"({"path":"d","operation":"delete"})";
  const auto refused = admit_patch_arguments(args(edits(one_bad)));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(problems_of(*refused), Lines{"- edit 4 missing rationale"});
  // Called on arguments that have nothing wrong with their shape.
  EXPECT_EQ(problems_of(check_patch_arguments_schema(args(edits({modify_edit()})))),
            Lines{"- canonical schema mismatch"});
}

TEST(PatchArguments, EditSizeAndItsSaturatingBudget) {
  // Counted are "abc" (3), "xy" (2), "z" (1) and "1234" (4), which makes 10. The number 5 and the
  // entry "junk" add nothing, as sizes are taken from strings alone.
  EXPECT_EQ(patch_edit_size(args(R"({"content":"abc","replacements":[{"old_text":"xy","new_text":"z"},
                                     {"old_text":5,"new_text":"1234"},"junk"]})")),
            10u);
  // Content that is an array and replacements that are an object have the wrong type, so they
  // count as zero and do not fail.
  EXPECT_EQ(patch_edit_size(args(R"({"content":["x"],"replacements":{"old_text":"abc"}})")), 0u);

  // The budget adds up over the calls on one object: 49'000 + 152 = 49'152 is just allowed, and
  // one more byte is refused.
  PatchAdmission exact;
  EXPECT_EQ(exact.admit_edit("a", "create", 49'000), std::nullopt);
  EXPECT_EQ(exact.admit_edit("b", "create", 152), std::nullopt);
  EXPECT_EQ(exact.admit_edit("c", "create", 1), std::string("patch size exceeds the limit"));
  // A wrapping sum would come back below the limit.
  PatchAdmission huge;
  // With 49'000 already used, adding the largest 64-bit value would wrap around to 48'999 and pass
  // a plain comparison with the limit.
  EXPECT_EQ(huge.admit_edit("a", "create", 49'000), std::nullopt);
  EXPECT_EQ(huge.admit_edit("b", "create", std::numeric_limits<std::uint64_t>::max()),
            std::string("patch size exceeds the limit"));
}

// Each PatchAdmission remembers the paths it has admitted, so each case starts with a fresh one. A
// repeated path gives "conflicting edits" under the same operation and "conflicting operation"
// under another.
TEST(PatchArguments, ConflictList) {
  PatchAdmission a;
  EXPECT_EQ(a.admit_edit("src/a.rs", "modify", 1), std::nullopt);
  EXPECT_EQ(a.admit_edit("src/a.rs", "modify", 1), std::string("conflicting edits"));
  PatchAdmission b;
  EXPECT_EQ(b.admit_edit("src/a.rs", "modify", 1), std::nullopt);
  EXPECT_EQ(b.admit_edit("src/a.rs", "delete", 0), std::string("conflicting operation"));
  PatchAdmission c;
  EXPECT_EQ(c.admit_edit("a", "rename", 0), std::nullopt);
  // The destination is entered as a taken path together with its operation, which is why the
  // create on "b" that follows meets a rename and is told of a conflicting operation.
  EXPECT_EQ(c.admit_destination("b", "rename"), std::nullopt);
  EXPECT_EQ(c.admit_edit("b", "create", 1), std::string("conflicting operation"));
  PatchAdmission d;
  EXPECT_EQ(d.admit_edit("b", "create", 1), std::nullopt);
  EXPECT_EQ(d.admit_edit("a", "move", 0), std::nullopt);
  // A destination that is already taken gives "conflicting edits", although create and move are
  // different operations. The text therefore depends on which of the two came first.
  EXPECT_EQ(d.admit_destination("b", "move"), std::string("conflicting edits"));
}

TEST(PatchArguments, ShapeDescription) {
  EXPECT_EQ(describe_patch_arguments(args("[1]")), "keys=not-object; edits=missing");
  EXPECT_EQ(describe_patch_arguments(args("{}")), "keys=; edits=missing");
  EXPECT_EQ(describe_patch_arguments(args(R"({"edits":"x","why":1})")), "keys=edits,why; edits=missing");
  // Keys come out sorted, whatever order they were sent in. Path and operation are shown as
  // written, so the blank before a.txt stays. The rationale is measured trimmed ("  why  " is 3),
  // the destination untrimmed. Lengths are bytes: "hé" is 3, and " cé" is 4. A null content is
  // "non-string", an absent one "missing".
  EXPECT_EQ(
      describe_patch_arguments(args(
          R"({"edits":[{"path":" a.txt","operation":"Modify","rationale":"  why  ","content":null,"replacements":[1,2]},
                       "str",
                       {"path":"b","operation":"move","destination":" c\u00e9","content":"h\u00e9"}]})")),
      "keys=edits; edits=3; "
      "edit0 keys=content+operation+path+rationale+replacements path= a.txt operation=Modify rationale_len=3 "
      "content=non-string replacements=2 destination_len=0; "
      "edit1 keys=not-object path= operation= rationale_len=0 content=missing replacements=0 destination_len=0; "
      "edit2 keys=content+destination+operation+path path=b operation=move rationale_len=0 content=string:3 "
      "replacements=0 destination_len=4");

  // Long paths of two-byte characters: the cut falls on a character start.
  std::string path;
  // 400 characters of two bytes give an 800-byte path, which alone takes the description past 700
  // bytes.
  for (int i = 0; i < 400; ++i) path += "\u00e9";
  const std::string long_text = describe_patch_arguments(
      args(edits({R"({"path":")" + path + R"(","operation":"delete","rationale":"r"})"})));
  const std::string ellipsis = "\u2026";
  ASSERT_GT(long_text.size(), ellipsis.size());
  EXPECT_EQ(long_text.substr(long_text.size() - ellipsis.size()), ellipsis);
  const std::string before = long_text.substr(0, long_text.size() - ellipsis.size());
  EXPECT_LE(before.size(), 700u);
  // A cut that would split a two-byte character has to step back one byte, so 699 and 700 are the
  // possible lengths before the ellipsis.
  EXPECT_GE(before.size(), 699u);
  EXPECT_TRUE(platform::is_valid_utf8(before));
  // 700 bytes exactly stay as they are.
  std::string pad = "keys=edits; edits=1; edit0 keys=operation+path+rationale path=";
  const std::string tail = " operation=delete rationale_len=1 content=missing replacements=0 destination_len=0";
  // The fixed text before and after the path takes 62 and 82 bytes, so the path gets 556 to reach
  // 700. A change to the wording of the description shifts these sums by itself, but `pad` and
  // `tail` must follow it.
  const std::string p(700 - pad.size() - tail.size(), 'p');
  const std::string exact =
      describe_patch_arguments(args(edits({R"({"path":")" + p + R"(","operation":"delete","rationale":"r"})"})));
  EXPECT_EQ(exact.size(), 700u);
  EXPECT_EQ(exact, pad + p + tail);
}

TEST(PatchArguments, LexicalPath) {
  // Outer blanks, empty segments, "." segments and a trailing slash go, and backslashes become
  // slashes. ".." stays, because striking "a/.." from the text would name another file if "a" were
  // a link.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {" src\\a.rs ", "src/a.rs"}, {"./src//a.rs", "src/a.rs"}, {"src/./a.rs/", "src/a.rs"},
      {"a/../b", "a/../b"},        {"", ""},                     {"./", ""},
  };
  for (const auto& [path, lexical] : rows) EXPECT_EQ(lexical_patch_path(path), lexical) << path;
}

// Objects are written with their keys in alphabetical order, so the merged texts below have
// operation before path although the calls send path first.
std::string json_text(const json::Value& v) { return json::to_compact(v); }

TEST(PatchArguments, MergeTable) {
  struct Row {
    std::string previous;
    std::string next;
    std::string merged;
  };
  // Two entries are the same when their canonical operation and lexical path agree, so "update"
  // replaces "modify". The replacement takes the place of the old entry and keeps its own
  // spelling: the merged text says "update" and "src//a.rs". In the second row v goes from 1 to 2
  // to 3 within one slot.
  const std::vector<Row> rows = {
      // The earlier delete of b is another operation: the new entry goes last.
      {R"({"edits":[{"path":"a","operation":"modify","v":1},{"path":"b","operation":"create"}]})",
       R"({"edits":[{"path":"a","operation":"update","v":2},{"path":"b","operation":"delete"}]})",
       R"({"edits":[{"operation":"update","path":"a","v":2},{"operation":"create","path":"b"},{"operation":"delete","path":"b"}]})"},
      // Spellings of one path collapse; so do two entries of one call.
      {R"({"edits":[{"path":"src\\a.rs","operation":"modify","v":1}]})",
       R"({"edits":[{"path":" ./src/a.rs","operation":"modify","v":2},{"path":"src//a.rs","operation":"modify","v":3}]})",
       R"({"edits":[{"operation":"modify","path":"src//a.rs","v":3}]})"},
      // No previous edits; an empty key never replaces; other keys dropped.
      {R"({"other":1})", R"({"edits":[{"operation":"modify"},{"path":" ","operation":"modify"},7],"note":"n"})",
       R"({"edits":[{"operation":"modify"},{"operation":"modify","path":" "},7]})"},
      {R"({"edits":[{"path":"a","operation":"delete"}]})", R"({"edits":"none"})",
       R"({"edits":[{"operation":"delete","path":"a"}]})"},
      {"[]", "null", R"({"edits":[]})"},
  };
  // The merge does not validate: the entry 7 is carried along, and edits that are missing or not
  // an array count as an empty list. Refusing such input is left to the admission.
  for (const Row& row : rows)
    EXPECT_EQ(json_text(merge_patch_edits(args(row.previous), args(row.next))), row.merged) << row.next;
}

}  // namespace
}  // namespace mvd
