/*
 * Checks how the files named in a French request are found, marked and sorted into changed, still
 * to change, new or already dealt with. Requests are plain sentences in tables, and the expected
 * lists show which wording counts as asking for a change. Tests that look at the disk build their
 * own workspace, since the same sentence gives another result when a file exists. Paths may be
 * written with either slash, and most expected results use the forward one.
 */
#include "agent/validation/requested_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/read_proof_fixture.hpp"

namespace mvd {
namespace {

using Paths = std::vector<std::string>;

// Gives one file state per path, in order and with repeats kept. Paths are stored as given, so a
// test can pass backslashes to see whether the code under test normalises them.
PatchCandidate candidate_of(const Paths& paths) {
  PatchCandidate c;
  for (const std::string& p : paths) c.file_states.push_back(CandidateFileState{p, std::nullopt, std::nullopt, 1});
  return c;
}

TEST(RequestedFiles, MarkFileMentions) {
  struct Case {
    std::string request;
    Paths named;
    std::vector<std::string> sentences;
  };
  // Both spellings of src/a.js get the same marker. Markers go in before the text is cut at full
  // stops, so the dot of a recognised name does not split a sentence, while the dots in app.js.bak
  // and my-app.js do. That is where the pieces "js" and "bak, my-app" come from, and a final full
  // stop leaves an empty last sentence.
  const Case cases[] = {
      {"Modifie src\\a.js et src/a.js. Fin", {"src/a.js"}, {"Modifie __mvd_file_0__ et __mvd_file_0__", " Fin"}},
      // The longer path goes first, so src/app.js inside lib/src/app.js is not cut.
      {"Lis lib/src/app.js puis src/app.js", {"src/app.js", "lib/src/app.js"}, {"Lis __mvd_file_1__ puis __mvd_file_0__"}},
      {"Vois app.js. Puis app.js, app.js.bak, my-app.js et app.js.",
       {"src/app.js"},
       {"Vois __mvd_file_0__", " Puis __mvd_file_0__, app", "js", "bak, my-app", "js et __mvd_file_0__", ""}},
      // Two named files share the name: the bare name stays.
      {"Corrige app.js", {"src/util/app.js", "lib/app.js"}, {"Corrige app", "js"}},
      // A path that is its own file name is replaced by the path rule only.
      {"Voir README.md ou readme", {"README.md"}, {"Voir __mvd_file_0__ ou readme"}},
  };
  for (const Case& c : cases) {
    const MarkedRequest m = mark_file_mentions(c.request, c.named);
    EXPECT_EQ(m.sentences, c.sentences) << c.request;
    ASSERT_EQ(m.markers.size(), c.named.size());
    // A marker's number is the file's index in the named list, not its turn in the replacing:
    // lib/src/app.js is replaced first and is still number 1.
    EXPECT_EQ(m.markers[0], "__mvd_file_0__");
  }
}

TEST(RequestedFiles, PendingRequestedChanges) {
  test::Workspace ws;
  // src/missing.js is deliberately not created: a named file that does not exist must appear in
  // neither list.
  for (const char* f : {"src/a.js", "src/b.js", "src/config.json", "src/app.js", "src/legacy.js", "src/c.js"})
    ws.file(f);
  struct Case {
    std::string request;
    std::optional<PatchCandidate> candidate;
    std::string answer;
    PendingChanges expected;
  };
  // The first expected list holds files still to be changed, the second files that are merely
  // unaccounted for. In the first row two files are asked for and the candidate covers src/a.js,
  // so src/b.js remains. A file named for reading, as a procedure to follow or after "ne touche
  // pas" stays out of both lists.
  const Case cases[] = {
      {"Modifie les deux fichiers src/a.js et src/b.js", candidate_of({"src/a.js"}), "", {{"src/b.js"}, {}}},
      {"Modifie les deux fichiers src\\a.js et src\\b.js", candidate_of({"src\\a.js", "src\\b.js"}), "", {{}, {}}},
      {"Lis src/config.json puis modifie src/app.js. Ne touche pas src/legacy.js.", std::nullopt, "",
       {{"src/app.js"}, {}}},
      {"Modifie chaque fichier : src/a.js puis, plus loin dans la phrase après une longue explication de plus de "
       "quarante-huit octets, src/b.js",
       std::nullopt, "", {{"src/a.js", "src/b.js"}, {}}},
      // Without the multi-file phrase the far file is only mentioned.
      {"Modifie src/a.js puis, plus loin dans la phrase après une longue explication de plus de quarante-huit "
       "octets, src/b.js",
       std::nullopt, "", {{"src/a.js"}, {}}},
      // Three files, the third only named by a change sentence through a procedure.
      {"Modifie src/a.js, src/b.js et src/c.js", candidate_of({"src/b.js"}), "", {{"src/a.js", "src/c.js"}, {}}},
      {"Suis la procédure de src/c.js puis modifie src/a.js et src/b.js", std::nullopt, "", {{"src/a.js", "src/b.js"}, {}}},
      // One named file: never asked, unaccounted unless changed.
      {"Modifie src/a.js", std::nullopt, "", {{}, {"src/a.js"}}},
      {"Modifie src/a.js", candidate_of({"src/a.js"}), "", {{}, {}}},
      {"Ne modifie pas src/a.js", std::nullopt, "", {{}, {}}},
      {"Modifie src/missing.js", std::nullopt, "", {{}, {}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pending_requested_changes(ws.root(), c.request, c.candidate, c.answer), c.expected) << c.request;
  // With a local root and no candidate, this request would leave both files pending. A root that
  // starts with "ssh:" gives an empty result instead.
  EXPECT_EQ(pending_requested_changes("ssh:profile-1", "Modifie les deux fichiers src/a.js et src/b.js", std::nullopt, ""),
            PendingChanges{});
}

TEST(RequestedFiles, NewFilesNamedForChange) {
  test::Workspace ws;
  ws.file("src/app.js");
  ws.file("deep/lib/util.js");
  struct Case {
    std::string request;
    Paths expected;
  };
  // A folder named once applies to both files of the sentence, with or without quotation marks
  // around it. Existing files are left out even when the request gives only the end of their path,
  // as lib/util.js does for deep/lib/util.js. A repeated name is listed once, and a negated or
  // read-only sentence gives nothing.
  const Case cases[] = {
      {"Crée index.html et style.css dans le dossier site", {"site/index.html", "site/style.css"}},
      {"Crée index.html et style.css dans le dossier « site ».", {"site/index.html", "site/style.css"}},
      {"Crée a.js", {}},
      {"Modifie app.min.js", {"app.min.js"}},
      {"Modifie app.js", {}},                   // the named file src/app.js
      {"Modifie src/app.js et src/new.ts", {"src/new.ts"}},
      {"Crée lib/util.js", {}},                 // found at deep/lib/util.js
      {"Crée lib/other.py et lib/other.py", {"lib/other.py"}},
      {"Ne modifie pas new.js", {}},
      {"Lis notes.txt", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(new_files_named_for_change(ws.root(), c.request), c.expected) << c.request;
}

TEST(RequestedFiles, TreeSearchStopsAtItsEntryLimit) {
  test::Workspace ws;
  // The filler files use up the search limit before deep/lib/util.js can be found. The same
  // request gives an empty list in the small workspace above; here the path is reported as new.
  for (int i = 0; i < 450; ++i) ws.file("filler" + std::to_string(i) + ".txt");
  ws.file("deep/lib/util.js");
  EXPECT_EQ(new_files_named_for_change(ws.root(), "Crée lib/util.js"), Paths{"lib/util.js"});
}

TEST(RequestedFiles, TreeSearchStaysInsideTheWorkspace) {
  test::Workspace ws;
  ws.dir("loop");
  ws.link("loop/back", "..");            // a loop back to the root
  ws.outside_file("lib/ext.js", "x\n");
  ws.link("out", ws.outside());          // a link out of the workspace
  ws.file("deep/lib/util.js");
  // Each path tests one link. lib/util.js is still found, so it is not listed and the loop does
  // not use up the search. lib/ext.js exists only beyond the outward link, so it counts as new.
  EXPECT_EQ(new_files_named_for_change(ws.root(), "Crée lib/util.js et lib/ext.js"), Paths{"lib/ext.js"});
}

TEST(RequestedFiles, AppliedAndRevertedPaths) {
  // The list is read from every line with the heading, with or without accents and after leading
  // spaces. The word "aucun", empty items and the carriage return are dropped.
  EXPECT_EQ(already_applied_files("x\r\n  Fichiers déjà appliqués : a.js, aucun, , b.js\r\nFichiers deja appliques : c.js"),
            (Paths{"a.js", "b.js", "c.js"}));
  // An applied entry without a folder covers each file of that name, so both a.js files go. With a
  // folder, as in the next check, only the exact path goes.
  EXPECT_EQ(paths_not_already_applied("Fichiers déjà appliqués : a.js", {"src/a.js", "lib/a.js", "b.js"}), Paths{"b.js"});
  EXPECT_EQ(paths_not_already_applied("Fichiers déjà appliqués : src/a.js", {"src/a.js", "lib/a.js"}), Paths{"lib/a.js"});
  // Text without the heading removes nothing, and the path comes back with its backslash
  // unchanged.
  EXPECT_EQ(paths_not_already_applied("rien", {"src\\a.js"}), Paths{"src\\a.js"});

  TaskChangeSet applied, pending;
  applied.applied = true;
  applied.files = {TaskFileChange{.relative_path = "src\\a.js", .disposition = "reverted"},
                   TaskFileChange{.relative_path = "b.js", .disposition = "retained"},
                   TaskFileChange{.relative_path = "c.js", .disposition = "discarded"},
                   TaskFileChange{.relative_path = "src/a.js", .disposition = "discarded"}};
  pending.files = {TaskFileChange{.relative_path = "d.js", .disposition = "reverted"}};
  // src\a.js and src/a.js are one path once normalised, so it is listed once although two entries
  // match. d.js was reverted too, but its set was not applied.
  EXPECT_EQ(reverted_or_discarded_paths({pending, applied}), (Paths{"src/a.js", "c.js"}));
  // Every file of an applied set is done with, whatever became of it; a
  // move's destination too; a set not applied counts for nothing.
  applied.files.push_back(TaskFileChange{.relative_path = "old.js", .operation = "move", .destination = "lib\\new.js",
                                         .disposition = "retained"});
  EXPECT_EQ(applied_set_paths({pending, applied}), (Paths{"src/a.js", "b.js", "c.js", "old.js", "lib/new.js"}));

  EXPECT_EQ(candidate_state_paths(std::nullopt), Paths{});
  // Slashes are normalised but repeats stay, unlike in the two lists taken from change sets above.
  EXPECT_EQ(candidate_state_paths(candidate_of({"a\\b.js", "a\\b.js"})), (Paths{"a/b.js", "a/b.js"}));
}

}  // namespace
}  // namespace mvd
