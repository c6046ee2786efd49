/*
 * Pins down the text helpers that read a user request and compare file paths with each other. The
 * first tests cover single characters and tokens, the middle ones cut lines and names out of
 * French text, and the last ones filter path lists. Most of those filters share one matching rule,
 * shown in PathMatchesAny, so a change there moves the results of the later tests too. The tests
 * keep no shared state and can run in any order.
 */
#include "agent/tools/request_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "records/unicode_case.hpp"

namespace mvd {
namespace {

using Paths = std::vector<std::string>;

TEST(RequestText, FoldKeepsUpperCaseAccents) {
  // Only lower-case accented letters are folded: è, à and ô become e, a and o, while the leading É
  // stays. Text compared after folding can therefore still hold accented capitals.
  EXPECT_EQ(fold_french_accents("Élève à l'hôpital"), "Éleve a l'hopital");
}

TEST(RequestText, CharacterClasses) {
  struct Case {
    char32_t c;
    bool alphabetic, numeric;
  };
  const Case cases[] = {{U'a', true, false},  {U'É', true, false},  {U'ß', true, false},
                        {U'7', false, true},  {U'Ⅻ', true, true},   // Nl, also Alphabetic
                        {U'½', false, true},  {U'٣', false, true},  // No, Nd (Arabic-Indic three)
                        {U'-', false, false}, {U' ', false, false}, {U'.', false, false}};
  for (const Case& c : cases) {
    // The code point is printed as a number because C++20 deletes the stream operator for char32_t
    // on a char stream.
    EXPECT_EQ(is_unicode_alphabetic(c.c), c.alphabetic) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_unicode_numeric(c.c), c.numeric) << static_cast<unsigned>(c.c);
  }
}

TEST(RequestText, FolderNameToken) {
  // The token ends at the first character that is not a letter, digit, hyphen or underscore, so a
  // leading blank gives an empty token. A byte that is not valid UTF-8 also ends it. That literal
  // is written in two pieces because \xFF would otherwise take the following b as another hex
  // digit.
  const std::pair<std::string, std::string> cases[] = {{"web-app/lib", "web-app"},
                                                       {" lead", ""},
                                                       {"été_2024.txt", "été_2024"},
                                                       {"", ""},
                                                       {"a\xFF"
                                                        "b",
                                                        "a"},
                                                       {"abc", "abc"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(folder_name_token(in), out) << in;
  // Unlike the folder token, this one drops hyphens and underscores too, and goes on after them
  // instead of stopping.
  EXPECT_EQ(alphanumeric_chars("É-l.è v_e 3!"), "Élève3");
}

TEST(RequestText, RawSentenceMarks) {
  // Each mark cuts, even the dot inside a file name, and empty pieces are kept. Three marks in
  // "a\n\nb?" therefore give four pieces.
  EXPECT_EQ(split_at_sentence_marks("Lis a.txt. Puis b"), (Paths{"Lis a", "txt", " Puis b"}));
  EXPECT_EQ(split_at_sentence_marks("fin."), (Paths{"fin", ""}));
  EXPECT_EQ(split_at_sentence_marks(""), (Paths{""}));
  EXPECT_EQ(split_at_sentence_marks("a\n\nb?"), (Paths{"a", "", "b", ""}));
}

TEST(RequestText, PlaceholdersAndLongestFirst) {
  EXPECT_EQ(file_placeholders({"a", "b", "c"}), (Paths{"__mvd_file_0__", "__mvd_file_1__", "__mvd_file_2__"}));
  // The result holds indexes, not paths. src/a.rs comes first because it is longest and contains
  // a.rs; a.rs and b.rs have equal length and keep their input order.
  EXPECT_EQ(longest_path_order({"a.rs", "src/a.rs", "b.rs"}), (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_TRUE(longest_path_order({}).empty());
}

TEST(RequestText, AppliedFilesFromText) {
  // The heading counts only at the start of a line, after blanks, with or without its accents.
  // Empty items and "aucun" are dropped, a carriage return does not stick to the name, and a file
  // listed on two lines is returned twice.
  const std::pair<std::string, Paths> cases[] = {
      {"  Fichiers déjà appliqués : src/a.rs, , aucun, b.rs", {"src/a.rs", "b.rs"}},
      {"Objectif : x\r\nFichiers deja appliques : c.js\r\nFichiers déjà appliqués : c.js", {"c.js", "c.js"}},
      {"Les fichiers déjà appliqués : a.js", {}},
      {"Fichiers déjà appliqués : aucun", {}},
      {"", {}},
  };
  for (const auto& [text, files] : cases) EXPECT_EQ(applied_files_from_text(text), files) << text;
}

TEST(RequestText, PathMatchesAny) {
  struct Case {
    std::string path;
    Paths candidates;
    bool match;
  };
  // Backslashes equal slashes on both sides. A candidate without a folder matches the last part of
  // the path, but one with a folder must match the whole path, so b/c.txt does not match
  // a/b/c.txt. Case counts.
  const Case cases[] = {
      {"src\\main.rs", {"main.rs"}, true},      {"src\\main.rs", {"src/main.rs"}, true},
      {"src\\main.rs", {"lib/main.rs"}, false}, {"src/main.rs", {}, false},
      {"main.rs", {"main.rs"}, true},           {"src/main.rs", {"src\\main.rs"}, true},
      {"src/main.rs", {"Main.rs"}, false},      {"a/b/c.txt", {"b/c.txt"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_matches_any(c.path, c.candidates), c.match) << c.path;
}

TEST(RequestText, Filters) {
  EXPECT_EQ(strings_not_in({"a", "b", "a", "c"}, {"a"}), (Paths{"b", "c"}));
  EXPECT_EQ(paths_not_named_in({"src/a.rs", "b.rs", "lib/c.rs"}, {"a.rs", "lib/c.rs"}), (Paths{"b.rs"}));
  // A candidate that names none of the paths stays.
  EXPECT_EQ(names_not_matching_paths({"a.rs", "x.rs", "src/b.rs"}, {"src/a.rs", "src/b.rs"}), (Paths{"x.rs"}));
  EXPECT_EQ(matching_paths_not_in({"src/a.rs", "src/b.rs", "z.rs"}, {"a.rs", "b.rs"}, {"src/b.rs"}),
            (Paths{"src/a.rs"}));
  // Each list removes one path, and the closing sentence removes f.js by calling it already
  // correct, which leaves a.js.
  EXPECT_EQ(paths_still_to_change({"a.js", "b.js", "c.js", "d.js", "e.js", "f.js"}, {"b.js"}, {"c.js"}, {"d.js"},
                                  {"e.js"}, "f.js est déjà correct."),
            (Paths{"a.js"}));
  const Paths haystack{"src/app.js", "lib.rs", "app.json"};
  // The results refer into haystack, so it must be a named vector that outlives them.
  const auto found = strings_containing(haystack, "app");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(&found[0].get(), &haystack[0]);  // references, not copies
  EXPECT_EQ(&found[1].get(), &haystack[2]);
  for (const Paths& other : {Paths{}, Paths{"a"}}) {
    EXPECT_TRUE(strings_not_in({}, other).empty());
    EXPECT_TRUE(paths_not_named_in({}, other).empty());
    EXPECT_TRUE(names_not_matching_paths({}, other).empty());
    EXPECT_TRUE(matching_paths_not_in({}, other, other).empty());
    EXPECT_TRUE(paths_still_to_change({}, other, other, other, other, "").empty());
    EXPECT_TRUE(unread_named_paths({}, other, other, "lis a", {}, false).empty());
  }
}

TEST(RequestText, UnreadNamedPathsLeaveOutReadAndListedPaths) {
  // The request asks for all three; b is in the first list, c in the second.
  const Paths kept = unread_named_paths({"a.txt", "b.txt", "c.txt"}, {"b.txt"}, {"c.txt"},
                                        "Lis a.txt, b.txt et c.txt puis corrige-les.", {}, true);
  EXPECT_EQ(kept, (Paths{"a.txt"}));
}

TEST(RequestText, RetainEditedPaths) {
  struct Record {
    std::string path;
    int n;
  };
  std::vector<Record> records{{"src\\a.rs", 1}, {"b.rs", 2}, {"", 3}, {"src/a.rs", 4}};
  // The callback supplies the path of a record. The backslash spelling matches too, and the
  // survivors keep their order.
  retain_edited_paths(records, {"src/a.rs"}, [](const Record& r) { return r.path; });
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].n, 1);
  EXPECT_EQ(records[1].n, 4);
  std::vector<Record> blanks{{"", 1}, {"x", 2}};
  // A blank path is kept only because the edited list itself holds a blank entry.
  retain_edited_paths(blanks, {""}, [](const Record& r) { return r.path; });
  ASSERT_EQ(blanks.size(), 1u);
  EXPECT_EQ(blanks[0].n, 1);
}

TEST(RequestText, FirstDistinctPaths) {
  auto paths = json::parse(R"(["a", "", 3, "a", "b", "c", "d", "e"])");
  ASSERT_TRUE(paths);
  // Blank, non-string and repeated items are skipped, and the list stops at four paths, so e is
  // left out.
  EXPECT_EQ(first_distinct_paths(paths.value()), (Paths{"a", "b", "c", "d"}));
  EXPECT_TRUE(first_distinct_paths(json::Value("a")).empty());
}

}  // namespace
}  // namespace mvd
