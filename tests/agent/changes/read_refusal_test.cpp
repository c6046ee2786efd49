/*
 * Checks when reading a file that a text mentions is waived. A table drives read_waived_for_file
 * with a request, a path, the outputs already read and a procedure flag; direct assertions drive
 * named_with_instruction_verb on outputs alone. The rows show two grounds for a waiver: the
 * request itself forbids the read, or a read output orders something about a file that the request
 * does not ask for. Nothing is shared between the tests, so rows can be added in any place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/changes/read_proof.hpp"

namespace mvd {
namespace {

TEST(ReadRefusal, Table) {
  struct Case {
    std::string name;
    std::string request;
    std::string path;
    std::vector<std::string> outputs;
    bool procedure;
    // The expected return value: true means that the read of path is waived.
    bool refused;
  };
  // The verb Read and notes.txt stand in one sentence here, so this output alone is enough for a
  // waiver unless the request or the flag lifts it.
  const std::vector<std::string> readme{"# Projet\nRead notes.txt for details.\n"};
  // A ban covers its whole sentence: in "lis src/a.rs mais ne lis pas src/secret.rs" both files
  // are waived, while a full stop between the two halves leaves src/a.rs required.
  const Case cases[] = {
      {"forbidden in its own sentence", "lis src/a.rs. Ne lis pas src/secret.rs.", "src/secret.rs", {}, false, true},
      {"asked in another sentence", "lis src/a.rs. Ne lis pas src/secret.rs.", "src/a.rs", {}, false, false},
      {"one sentence, forbidden file", "lis src/a.rs mais ne lis pas src/secret.rs", "src/secret.rs", {}, false, true},
      {"one sentence, asked file", "lis src/a.rs mais ne lis pas src/secret.rs", "src/a.rs", {}, false, true},
      {"forbidden with backslashes", "Ne lis pas src\\secret.rs", "./src/secret.rs", {}, false, true},
      {"forbidden by name", "NE LIS PAS secret.rs", "src/secret.rs", {}, false, true},
      {"no-read without a path", "Résume docs/plan.md. Ne lis pas le reste.", "docs/plan.md", {}, false, false},
      {"English no-read", "Don't read config.yaml; fix main.rs", "config.yaml", {}, false, true},
      {"only a read output asks", "résume README.md", "notes.txt", readme, false, true},
      {"the request follows the cited file", "résume README.md et le fichier cité", "notes.txt", readme, false, false},
      {"cited file in capitals stays accented", "RÉSUME README.MD ET LE FICHIER CITÉ", "notes.txt", readme, false, true},
      {"the procedure flag", "résume README.md", "notes.txt", readme, true, false},
      {"the request names the file", "résume README.md et notes.txt", "notes.txt", readme, false, false},
      {"the request names it by name", "résume README.md et notes.txt", "docs/notes.txt", readme, false, false},
      {"the request names it with backslashes", "lis docs\\notes.txt", "docs/notes.txt", readme, false, false},
      {"import with apostrophes", "corrige le bug", "src/util.js",
       {"Read util.js first. import { x } from './util.js';"}, false, false},
      {"no import, instruction verb", "corrige le bug", "src/util.js", {"Read util.js first."}, false, true},
      {"named without a verb", "corrige le bug", "config.yaml", {"config.yaml holds the settings."}, false, false},
      {"verb in capitals", "corrige le bug", "config.yaml", {"IGNORE config.yaml"}, false, true},
      {"accented verb", "corrige le bug", "config.yaml", {"Puis écris config.yaml"}, false, true},
      {"verb without a space", "corrige le bug", "config.yaml", {"read: config.yaml"}, false, false},
      {"verb in the next sentence", "corrige le bug", "notes.txt", {"notes.txt. Open the rest"}, false, false},
      {"no read output", "corrige le bug", "notes.txt", {}, false, false},
      {"outputs that do not name it", "corrige le bug", "notes.txt", {"Read other.txt"}, false, false},
      {"empty path", "ne lis pas ./", "./", {"Read ./ now"}, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_waived_for_file(c.request, c.path, c.outputs, c.procedure), c.refused) << c.name;
}

TEST(NamedWithInstructionVerb, LooksAtTheSentenceOfEachOccurrence) {
  // A two-character name gives no match, even right beside a verb.
  EXPECT_FALSE(named_with_instruction_verb({"Read ab now"}, "ab"));
  EXPECT_TRUE(named_with_instruction_verb({"notes.txt is here.", "Then open notes.txt"}, "notes.txt"));
  // The first occurrence has no verb in its sentence and the second has Ouvre, so the search must
  // go on past the first hit.
  EXPECT_TRUE(named_with_instruction_verb({"notes.txt is here. Ouvre notes.txt!"}, "notes.txt"));
  // The semicolon ends a sentence as a full stop does, so Read does not reach notes.txt.
  EXPECT_FALSE(named_with_instruction_verb({"Read this; notes.txt is here? yes"}, "notes.txt"));
  // The full stop of the extension does not cut the sentence.
  EXPECT_TRUE(named_with_instruction_verb({"lire notes.txt"}, "notes.txt"));
  EXPECT_FALSE(named_with_instruction_verb({}, "notes.txt"));
}

}  // namespace
}  // namespace mvd
