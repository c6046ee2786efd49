/*
 * Checks the phrase matchers that read a French or English text and decide what it asks for or
 * states, such as a change, a test run, a browser action or that nothing needs changing. They work
 * on the wording alone, so accents, apostrophes, punctuation and sentence borders decide the
 * outcome, and many rows differ from a neighbour in just one of these. Where a matcher needs two
 * signals, both have to stand in the same sentence. The check helper runs a table against one
 * matcher.
 */
#include "agent/tools/intent_matchers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mvd {
namespace {

using Sentences = std::vector<std::string>;

TEST(SplitSentences, Table) {
  // A sentence ends at ".", "!", "?" or a line break, but not at ";" or ":". A dot stays inside
  // when a letter or digit follows directly, so "3.5" is kept whole. Pieces are trimmed and empty
  // ones left out, which is why "..." gives none and a CRLF adds no blank sentence.
  const std::pair<std::string, Sentences> cases[] = {
      {"Modifie main.rs. Puis lance les tests! ", {"Modifie main.rs", "Puis lance les tests"}},
      {"Version 3.5 ok.", {"Version 3.5 ok"}},
      {"Du début à la fin.", {"Du début à la fin"}},
      {"a.Éb", {"a.Éb"}},    // a letter beyond ASCII keeps the dot
      {"x.٣ y", {"x.٣ y"}},  // so does a digit of another script
      {"Quoi ? Oui ; non : peut-être\r\nSuite", {"Quoi", "Oui ; non : peut-être", "Suite"}},
      {"...", {}},
      {"  \n \t ", {}},
      {"", {}},
  };
  for (const auto& [text, sentences] : cases) EXPECT_EQ(split_sentences(text), sentences) << text;
}

struct MatchCase {
  const char* text;
  bool expected;
};

// The rows share one EXPECT_EQ, so its line alone would not tell them apart; the matcher's name
// and the text in the message do.
void check(const char* name, const std::function<bool(std::string_view)>& matcher,
           std::initializer_list<MatchCase> cases) {
  for (const MatchCase& c : cases) EXPECT_EQ(matcher(c.text), c.expected) << name << ": " << c.text;
}

TEST(IntentMatchers, AsksToModify) {
  check("asks_to_modify", asks_to_modify,
        {{"Ouvre le préfixe", true},  // folded to "prefixe", which holds "fix"
         {"CRÉE le fichier", false},  // fold before lower: "crée" stays accented
         {"Crée le fichier", true},
         {"Ajoute le fichier README", true},
         {"Please UPDATE the docs", true},
         {"Lis le fichier", false},
         {"", false}});
}

TEST(IntentMatchers, SaysNotToModifyWithEitherApostrophe) {
  // The ASCII apostrophe and the typographic one (U+2019) both have to match. The verb without a
  // negation, as in "Écris app.js", must not.
  check("says_not_to_modify", says_not_to_modify,
        {{"N'écris pas app.js", true},
         {"N’écris pas app.js", true},
         {"N’y touche pas", true},
         {"Don’t change it", true},
         {"Sans rien modifier", true},
         {"Écris app.js", false},
         {"", false}});
}

TEST(IntentMatchers, ForbidsFileChanges) {
  // The phrase has to fill its clause, apart from certain endings such as "pour l'instant" or "at
  // this stage". A ";" closes a clause here, unlike in split_sentences, but a comma does not, so
  // the row with ", explique seulement" is false.
  check("forbids_file_changes", forbids_file_changes,
        {{"Ne modifie aucun fichier pour l’instant.", true},
         {"Ne modifie aucun fichier pour l'instant.", true},
         {"Ne modifie aucun fichier, explique seulement", false},
         {"Analyse l'erreur; ne modifie rien", true},
         {"NE MODIFIE AUCUN FICHIER.", true},
         {"Do not modify any files at this stage!", true},
         {"do not modify files yet", false},
         {"Explique. Don't change any files\nMerci", true},
         {"Dis-moi pourquoi ne modifie rien", false},  // the phrase must open the clause
         {"", false}});
}

TEST(IntentMatchers, AsksToRunTests) {
  // The verb and the word "test" have to share a sentence, and a negation cancels them, whether it
  // stands at the verb or before "test".
  check("asks_to_run_tests", asks_to_run_tests,
        {{"Lance npm test", true},
         {"Exécute la commande", false},
         {"Run the build but do not test", false},
         {"Lance les tests", true},
         {"Ne lance pas les tests", false},
         {"N'exécute pas les tests", false},
         {"N’exécute pas les tests", false},
         {"Corrige. Puis relance les tests.", true},
         {"Corrige le test. Lance la build.", false},  // trigger and "test" in different sentences
         {"", false}});
}

TEST(IntentMatchers, AsksForChangeOrProcedure) {
  // A ban on changes outweighs a mere procedure in the first row, but a change asked for in
  // another sentence still counts in the second. A required value such as 12px is enough without a
  // verb of change.
  check("asks_for_change_or_procedure", asks_for_change_or_procedure,
        {{"Ne modifie pas app.js. Suis la procedure.", false},
         {"Ne modifie pas app.js. Corrige main.rs.", true},
         {"La marge doit être de 12px", true},
         {"Suis la procédure du README", true},
         {"Follow the steps in NOTES.md", true},
         {"Explique le code", false},
         {"", false}});
}

TEST(IntentMatchers, DelegationWeatherDisplayBrowser) {
  // The delegation has to be the whole text once blanks and punctuation, "…" included, are
  // stripped from its ends; with "pour le build" added it no longer matches.
  check("is_do_what_is_needed", is_do_what_is_needed,
        {{"  Fais le nécessaire ! ", true},
         {"Fais le nécessaire pour le build", false},
         {"Occupe-toi de ça", false},
         {"…Fais ce qu’il faut…", true},
         {"À TOI DE VOIR.", true},
         {"", false},
         {" ?! ", false}});
  // The word "temps" alone is not enough, since it also means a duration.
  check("is_weather_question", is_weather_question,
        {{"Quel temps fait-il ?", true}, {"MÉTÉO de demain", true}, {"Le temps de build", false}});
  // Asking not to read the page again outweighs the request for its text.
  check("wants_displayed_text", wants_displayed_text,
        {{"Clique puis dis le texte, ne relis pas la page", false},
         {"Clique puis dis le texte", true},
         {"Vérifie le RÉSULTAT affiché", true},
         {"Ouvre la page", false}});
  check("asks_browser_action", asks_browser_action,
        {{"Clique sur OK", true},
         {"Tape ton nom", true},
         {"Tape", false},  // "tape " needs its trailing space
         {"Défile jusqu'en bas", true},
         {"Lis la page", false}});
}

TEST(IntentMatchers, RequiredValueAndRemainingStep) {
  // An obligation and a digit have to stand in one sentence: "plus grande" gives no number, while
  // "12px" and "30s" do.
  check("states_required_value", states_required_value,
        {{"La marge doit être de 12px", true},
         {"La marge doit être plus grande", false},
         {"Le titre doit être court. Il y a 3 pages.", false},  // digit in another sentence
         {"Timeout must be 30s", true}});
  check("has_authorized_remaining_step", has_authorized_remaining_step,
        {{"ÉTAPE RESTANTE AUTORISÉE : build", true}, {"Étape restante autorisée", true}, {"etape restante", false}});
}

TEST(IntentMatchers, SaysNoChangeNeeded) {
  struct Case {
    const char* path;
    const char* answer;
    bool expected;
  };
  // The phrase and the file name have to stand in the same piece of the answer. The name is the
  // last part of the path, after "/" or "\", and an empty path matches nothing.
  const Case cases[] = {
      {"src/app.js", "app.js est déjà correct.", true},
      {"src/app.js", "app.js sera modifié", false},
      {"src/app.js", "src/app.js: no change needed", true},
      {"src\\app.js", "Le fichier app.js importe déjà le module", true},
      {"src/app.js", "Aucun changement. app.js sera réécrit.", false},  // phrase and name in different pieces
      {"src/app.js", "main.js est inchangé", false},
      {"", "Aucun changement", false},
  };
  for (const Case& c : cases) EXPECT_EQ(says_no_change_needed(c.path, c.answer), c.expected) << c.answer;
}

TEST(IntentMatchers, ModifyVerbBefore) {
  // Only the text before the name counts: "modifie" comes after config.json, so it applies to
  // main.rs alone.
  EXPECT_FALSE(modify_verb_before("lis config.json puis modifie main.rs", "config.json"));
  EXPECT_TRUE(modify_verb_before("lis config.json puis modifie main.rs", "main.rs"));
  EXPECT_TRUE(modify_verb_before("CRÉE index.html", "INDEX.HTML"));  // both lowered, no fold
  // With an empty name, or one that is not in the text, there is no position to search back from.
  EXPECT_FALSE(modify_verb_before("modifie", ""));
  EXPECT_FALSE(modify_verb_before("écris x", "absent"));
  // 48 bytes before the name: a verb just inside counts, one just outside does not.
  const std::string pad40(40, 'x');
  // 4 + 40 + 4 bytes put the "f" exactly on the edge of the window.
  EXPECT_TRUE(modify_verb_before("fix " + pad40 + "    a.rs", "a.rs"));    // "fix" starts 48 bytes back
  EXPECT_FALSE(modify_verb_before("fix " + pad40 + "     a.rs", "a.rs"));  // 49: "f" falls out
  // The window edge cuts "é" (2 bytes): the cut character is left out, so "écris" is no longer
  // whole; with the name one byte closer the word is inside.
  const std::string pad42(42, 'x');
  // "écris" takes 6 bytes, so with 42 + 1 more it starts 49 bytes back and the edge falls inside
  // the "é".
  EXPECT_FALSE(modify_verb_before("écris" + pad42 + " a.rs", "a.rs"));
  EXPECT_TRUE(modify_verb_before("écris" + std::string(41, 'x') + " a.rs", "a.rs"));
}

TEST(IntentMatchers, UnicodeLowerCasing) {
  // Final sigma and dotted capital I go through the full case mapping.
  // A word-final capital sigma lowers to "ς", not "σ".
  EXPECT_TRUE(modify_verb_before("MODIFIE ΟΔΟΣ", "ΟΔΟΣ"));
  EXPECT_FALSE(modify_verb_before("MODIFIE ΟΔΟΣ", "οδοσ"));
  // Capital "İ" lowers to "i" plus a combining dot, bytes CC 87, so a plain "index" does not match
  // below. The \x87 escape ends before "n" only because "n" is no hex digit; a letter from a to f
  // there would be read as part of it.
  EXPECT_TRUE(modify_verb_before("modifie İNDEX", "i\xCC\x87ndex"));
  EXPECT_FALSE(modify_verb_before("modifie İNDEX", "index"));
  // Lowering turns the 2 bytes of "İ" into 3, and the word behind it still has to be found.
  EXPECT_TRUE(asks_to_modify("İ FIX"));
}

}  // namespace
}  // namespace mvd
