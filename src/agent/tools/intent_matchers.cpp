/*
 * Answers yes-or-no questions about a request by normalising its text and looking for fixed
 * phrases as substrings. The matchers share only the constant phrase lists and the small helpers
 * at the top, so they keep no state and can be called in any order. A list and the normalisation
 * of the matcher that reads it belong together: a list read after accent folding is spelled
 * without accents, while one read after lower-casing alone carries the accented spellings it
 * needs. Where a negation or a number must belong to the same statement as the verb, the text is
 * first cut into sentences or clauses and each piece is judged alone.
 */
#include "agent/tools/intent_matchers.hpp"

#include <span>

#include "agent/tools/request_text.hpp"
#include "records/unicode_case.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

using Phrases = std::span<const std::string_view>;

constexpr std::string_view kTypographicApostrophe = "\xE2\x80\x99";  // ’

// Word boundaries are not checked, so a short entry is also found inside a longer word: "fix"
// matches in "prefix". Weigh that before adding a short phrase to a list.
bool contains_any(std::string_view text, Phrases phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

std::string folded_lower(std::string_view text) { return unicode_lower(fold_french_accents(text)); }

std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at `start` each time without moving it on, and the loop below
  // would never end. says_no_change_needed can get here with an empty name, for a path that ends
  // in a slash.
  if (from.empty()) return text;
  std::string out;
  std::size_t start = 0;
  // Matches are taken left to right without overlap, and the inserted text is not searched again.
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  // With a non-empty `from`, a single match moves `start` past 0, so 0 here means nothing was
  // found and the text goes back as it came.
  if (start == 0) return text;
  out.append(text, start);
  return out;
}

// The pieces between any of the given ASCII separators, untrimmed, empties kept.
std::vector<std::string_view> cut_at(std::string_view text, std::string_view separators) {
  // The pieces are views into `text`, which must outlive them. Comparing single bytes is enough
  // because an ASCII separator cannot occur inside a multi-byte UTF-8 character.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (separators.find(text[i]) != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Pushed even when empty, so the result has at least one piece, also for an empty text.
  pieces.push_back(text.substr(start));
  return pieces;
}

// Read through folded_lower, so entries are lower case without accents: "Crée" arrives as "cree".
// Adding counts only together with a file, so "ajoute un bouton" matches nothing here.
constexpr std::string_view kModifyPhrases[] = {"modifie",
                                               "modifier",
                                               "modification",
                                               "change",
                                               "corrige",
                                               "corriger",
                                               "edit",
                                               "update",
                                               "fix",
                                               "remplace",
                                               "remplacer",
                                               "cree",
                                               "creer",
                                               "ajoute le fichier",
                                               "ajoute un fichier",
                                               "ajoute les fichiers",
                                               "ajouter le fichier",
                                               "ajouter un fichier",
                                               "ecris",
                                               "ecrire",
                                               "create",
                                               "add the file",
                                               "write the file"};

// Compared after folding and after ’ has become ', so an entry with an accent or a typographic
// apostrophe would not match ordinary lower-case input.
constexpr std::string_view kDoNotModifyPhrases[] = {
    "ne change pas",  "ne change rien", "ne modifie pas", "ne modifie rien",   "ne pas modifier", "ne cree pas",
    "ne pas creer",   "ne recree pas",  "ne pas recreer", "n'ecris pas",       "ne reecris pas",  "don't change",
    "do not change",  "do not modify",  "do not create",  "do not recreate",   "n'y touche pas",  "ne touche pas",
    "ne pas toucher", "sans modifier",  "sans toucher",   "sans rien modifier"};

// These have to open a clause and, apart from a tail from kForbidTails, fill it. That makes them
// stricter than kDoNotModifyPhrases, which may stand anywhere.
constexpr std::string_view kForbidPhrases[] = {
    "ne modifie aucun fichier", "ne modifie pas les fichiers", "ne modifie rien",         "do not modify any files",
    "do not modify files",      "don't modify any files",      "do not change any files", "don't change any files"};
constexpr std::string_view kForbidTails[] = {"for now", "at this stage", "pour le moment", "pour l'instant"};

// Read after lower-casing without folding, hence both "exécute" and "execute".
constexpr std::string_view kTestTriggers[] = {"lance",   "relance",  "exécute",    "execute",
                                              "run the", "npm test", "cargo test", "node --test"};
constexpr std::string_view kTestNegations[] = {"do not", "don't", "ne pas", "ne lance", "sans lancer", "n'exécute"};

constexpr std::string_view kProcedurePhrases[] = {
    "applique la procedure", "applique les etapes",  "suis la procedure", "suis les etapes",
    "execute la procedure",  "follow the procedure", "follow the steps",  "carry out the procedure"};

// Compared for equality with the whole request, not searched for inside it.
constexpr std::string_view kDelegations[] = {"fais le necessaire", "fais ce qu'il faut", "occupe-toi de ca",
                                             "occupe-t'en",        "comme tu veux",      "a toi de voir",
                                             "debrouille-toi"};

constexpr std::string_view kWeather[] = {"météo", "meteo", "température actuelle", "temperature actuelle",
                                         "quel temps"};

constexpr std::string_view kNoReread[] = {"ne relis pas", "sans relire", "do not reread", "without rereading"};
constexpr std::string_view kDisplayedText[] = {
    "dis le texte",         "texte du résultat",    "texte du resultat",   "ce qui s'affiche",
    "ce qui est affiché",   "ce qui est affiche",   "vérifie le résultat", "verifie le resultat",
    "confirme le résultat", "confirme le resultat", "après le clic",       "apres le clic",
    "après la saisie",      "apres la saisie",      "résultat affiché",    "resultat affiche"};

constexpr std::string_view kBrowserActions[] = {"clique", "click", "saisis", "tape ", "type into", "defile", "scroll"};

constexpr std::string_view kRequiredValue[] = {"doit etre", "doit valoir", "should be", "must be"};

constexpr std::string_view kNoChangePhrases[] = {
    "aucun changement", "pas de modification", "inchangé",        "importe déjà", "lit déjà",  "affiche déjà",
    "déjà correct",     "déjà conforme",       "ne nécessite",    "no change",    "unchanged", "already imports",
    "already reads",    "already uses",        "already correct", "does not need"};

constexpr std::string_view kVerbsBeforeName[] = {"écris",  "ecris",   "écrire",   "crée",    "creer",    "créer",
                                                 "create", "modifie", "modifier", "corrige", "corriger", "remplace",
                                                 "change", "edit",    "update",   "fix"};

// Has to stay lower case and free of "\n", "!", "." and "?", since it is looked up after the text
// has been cut at those marks and lower-cased.
constexpr std::string_view kNamedFileMarker = "__mvd_named_file__";

bool is_ellipsis_or_mark(char32_t c) { return c == '.' || c == '!' || c == '?' || c == U'\u2026'; }

}  // namespace

std::string ascii_apostrophes(std::string_view text) {
  return replaced_all(std::string(text), kTypographicApostrophe, "'");
}

// "Corrige main.rs. Merci" gives "Corrige main.rs" and "Merci": the first dot is followed by "r",
// the second by a space. A semicolon does not end a sentence here, unlike in forbids_file_changes.
std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  std::size_t start = 0;
  auto end_piece = [&](std::size_t end) {
    const std::string_view piece = trim_unicode_space(text.substr(start, end - start));
    if (!piece.empty()) sentences.emplace_back(piece);
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t here = at;
    const char32_t c = next_scalar(text, at);
    bool ends = c == '\n' || c == '!' || c == '?';
    if (c == '.') {
      // The character after the dot is read through a copy of the position, so the main loop still
      // visits it and can end a piece there.
      std::size_t after = at;
      ends = at >= text.size() || !is_unicode_alphanumeric(next_scalar(text, after));
    }
    if (ends) {
      end_piece(here);
      start = at;
    }
  }
  // Keeps a last sentence that has no closing mark. After a closing mark the rest is empty and is
  // dropped.
  end_piece(text.size());
  return sentences;
}

// True for a refusal as well, since "ne modifie rien" contains "modifie".
// asks_for_change_or_procedure therefore pairs it with says_not_to_modify.
bool asks_to_modify(std::string_view text) { return contains_any(folded_lower(text), kModifyPhrases); }

bool says_not_to_modify(std::string_view text) {
  return contains_any(ascii_apostrophes(folded_lower(text)), kDoNotModifyPhrases);
}

bool forbids_file_changes(std::string_view request) {
  const std::string text = ascii_apostrophes(unicode_lower(request));
  for (std::string_view clause : cut_at(text, "\n!.;?")) {
    clause = trim_unicode_space(clause);
    for (std::string_view phrase : kForbidPhrases) {
      // "Ne modifie rien pour l'instant." leaves the rest "pour l'instant", a known tail, and
      // forbids changes. "Ne modifie pas les fichiers de test" leaves "de test", which narrows the
      // ban, so it does not count as a general one.
      if (!clause.starts_with(phrase)) continue;
      const std::string_view rest = trim_unicode_space(clause.substr(phrase.size()));
      if (rest.empty()) return true;
      for (std::string_view tail : kForbidTails)
        if (rest == tail) return true;
    }
  }
  return false;
}

// A negation cancels only its own sentence: "Lance les tests. Ne lance pas le serveur." is true
// through the first sentence, while "Ne lance pas les tests" alone is false.
bool asks_to_run_tests(std::string_view request) {
  for (const std::string& sentence : split_sentences(request)) {
    const std::string lowered = ascii_apostrophes(unicode_lower(sentence));
    if (contains_any(lowered, kTestTriggers) && !contains_any(lowered, kTestNegations) &&
        lowered.find("test") != std::string::npos)
      return true;
  }
  return false;
}

// One sentence that asks for a change without a negation decides at once, whatever the others say:
// "Ne modifie pas a.txt. Corrige b.txt." is true.
bool asks_for_change_or_procedure(std::string_view request) {
  bool negated_modify = false;
  for (const std::string& sentence : split_sentences(request)) {
    if (!asks_to_modify(sentence)) continue;
    if (!says_not_to_modify(sentence)) return true;
    negated_modify = true;
  }
  // A refused change outweighs the weaker signs below. "Le port doit être 8080." alone is true by
  // its required value, but after "Ne modifie rien." the result is false.
  if (negated_modify) return false;
  if (states_required_value(request)) return true;
  return contains_any(folded_lower(request), kProcedurePhrases);
}

bool is_do_what_is_needed(std::string_view request) {
  const std::string_view trimmed = trim_unicode_space(request);
  // The size serves as "none found yet"; a real character starts before it, so the two cannot be
  // confused.
  std::size_t first = trimmed.size();
  std::size_t last = 0;  // end of the last character kept
  for (std::size_t at = 0; at < trimmed.size();) {
    const std::size_t here = at;
    const char32_t c = next_scalar(trimmed, at);
    if (is_unicode_space(c) || is_ellipsis_or_mark(c)) continue;
    if (first == trimmed.size()) first = here;
    // `at` already stands after the character just read, so a multi-byte last letter is kept
    // whole. Marks and spaces between kept characters stay in the text.
    last = at;
  }
  // Empty input, or only spaces and marks such as "...", leaves `first` at the size and `last` at
  // 0.
  if (first >= last) return false;
  std::string text = unicode_lower(trimmed.substr(first, last - first));
  // Accents are replaced after lower-casing, so « À toi de voir ! » becomes "a toi de voir" and
  // matches. "Fais le nécessaire dans a.txt" does not, because the whole text must equal a phrase.
  text = replaced_all(std::move(text), "é", "e");
  text = replaced_all(std::move(text), "è", "e");
  text = replaced_all(std::move(text), "ê", "e");
  text = replaced_all(std::move(text), "à", "a");
  text = ascii_apostrophes(text);
  for (std::string_view phrase : kDelegations)
    if (text == phrase) return true;
  return false;
}

bool is_weather_question(std::string_view request) { return contains_any(unicode_lower(request), kWeather); }

bool wants_displayed_text(std::string_view request) {
  const std::string text = unicode_lower(request);
  // A wish not to reread wins over a request for the displayed text in the same message.
  if (contains_any(text, kNoReread)) return false;
  return contains_any(text, kDisplayedText);
}

bool asks_browser_action(std::string_view request) { return contains_any(folded_lower(request), kBrowserActions); }

bool states_required_value(std::string_view request) {
  for (const std::string& sentence : split_sentences(request)) {
    const std::string text = folded_lower(sentence);
    // The digit may stand anywhere in the sentence, but not in another one. "The version must be
    // 3.5" stays one sentence, because its dot is followed by a digit.
    if (contains_any(text, kRequiredValue) && text.find_first_of("0123456789") != std::string::npos) return true;
  }
  return false;
}

bool has_authorized_remaining_step(std::string_view text) {
  // Lower-casing comes first so that folding also reaches capitals: "ÉTAPE RESTANTE AUTORISÉE"
  // becomes "etape restante autorisee".
  return unicode_lower(fold_french_accents(unicode_lower(text))).find("etape restante autorisee") != std::string::npos;
}

bool says_no_change_needed(std::string_view path, std::string_view answer) {
  // Masking must precede the cut, which would split "main.rs" at its dot. The full path goes
  // first: with only the name masked, "Inchangé : v1.2/a.txt" would be cut inside the folder name
  // and the phrase parted from the file. Both searches are case-sensitive, as lower-casing comes
  // later.
  std::string masked = replaced_all(std::string(answer), path, kNamedFileMarker);
  const std::size_t cut = path.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  masked = replaced_all(std::move(masked), name, kNamedFileMarker);
  for (std::string_view piece : cut_at(masked, "\n!.?")) {
    const std::string lowered = unicode_lower(piece);
    if (lowered.find(kNamedFileMarker) != std::string::npos && contains_any(lowered, kNoChangePhrases)) return true;
  }
  return false;
}

// "Modifie src/main.rs" with the name "main.rs" finds it at byte 12, so the window is "modifie
// src/" and the result is true. A verb after the name does not count, and an empty name gives an
// empty window and false.
bool modify_verb_before(std::string_view sentence, std::string_view name) {
  const std::string text = unicode_lower(sentence);
  const std::string needle = unicode_lower(name);
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return false;
  // Found at byte 60, the name gives a window starting at 12. The start then moves forward over
  // UTF-8 continuation bytes, so the window opens on a whole character and may be slightly shorter
  // than 48 bytes.
  std::size_t start = at > 48 ? at - 48 : 0;
  while (start < at && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return contains_any(std::string_view(text).substr(start, at - start), kVerbsBeforeName);
}

}  // namespace mvd
