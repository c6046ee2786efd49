#include "app/message_catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/json/parse.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

const fs::path kCatalogSource = fs::path(MVD_SOURCE_DIR) / "src/app/messages.fr.json";
const fs::path kPageDictionary = fs::path(MVD_BUILD_DIR) / "generated/dictionary.fr.json";

TEST(MessageCatalog, TranslatesKeysExactly) {
  struct Case {
    std::string key;
    std::string text;
  };
  const Case cases[] = {
      {"ssh.auth_failed", "Authentification refusée."},
      {"ssh.host", "Hôte"},
      {"ssh.host_changed", "L’identité du serveur a changé."},
      {"chat.new", "Nouveau chat"},
      {"model.vision_invalid", "VISION_RESPONSE_INVALID"},
      {"hf.invalid", "Identifiant de modèle refusé."},
      {"acquire.invalid", "Identifiant de modèle refusé"},
      {"gpu.use_single", "Utiliser la {name} uniquement"},
      {"updates.about", "Mirvalde\nCanal Bêta"},
      // Not keys: each comes back as it was given.
      {"SSH.AUTH_FAILED", "SSH.AUTH_FAILED"},
      {"ssh.admin", "ssh.admin"},
      {" ssh.auth_failed", " ssh.auth_failed"},
      {"no.such.key", "no.such.key"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(i18n_translate(c.key), c.text) << c.key;
}

TEST(MessageCatalog, FillsPlaceholdersInOnePass) {
  EXPECT_EQ(i18n_translate("gpu.use_single", {{"name", "RTX 4090"}}), "Utiliser la RTX 4090 uniquement");
  EXPECT_EQ(i18n_translate("changes.file_count", {{"count", "3"}}), "3 fichiers");
  EXPECT_EQ(i18n_translate("changes.file_count", {{"other", "3"}}), "{count} fichiers");
  // A value holding a placeholder is not filled again.
  EXPECT_EQ(i18n_translate("changes.cycle", {{"count", "{count}"}}), "Cycle {count}");
  EXPECT_EQ(i18n_translate("activity.group.explore_count", {{"files", "2"}}), "2 fichiers · {searches} recherches");
  EXPECT_EQ(i18n_translate("activity.group.explore_count", {{"searches", "1"}, {"files", "4"}}),
            "4 fichiers · 1 recherches");
  // A missing key is shown as the key, whatever the values.
  EXPECT_EQ(i18n_translate("missing.{count}", {{"count", "1"}}), "missing.1");
  EXPECT_EQ(fill_placeholders("{a}{b}{{a}}}{", {{"a", "x"}, {"b", ""}}), "x{x}}{");
}

// Every text is a non-empty string of at most 245 characters, every key is a
// dotted name, and braces only ever form named placeholders.
TEST(MessageCatalog, HoldsOnlyWellFormedEntries) {
  const json::Object& catalog = message_catalog();
  ASSERT_GT(catalog.size(), 1000u);
  const std::regex key_form("[a-z0-9_]+(\\.[a-z0-9_]+){1,3}");
  const std::regex brace("\\{[^}]*\\}|[{}]");
  const std::regex placeholder("\\{[A-Za-z0-9_]+\\}");
  for (const json::Member& m : catalog) {
    EXPECT_TRUE(std::regex_match(m.key, key_form)) << m.key;
    ASSERT_TRUE(m.value.is_string()) << m.key;
    const std::string& text = m.value.as_string();
    EXPECT_FALSE(text.empty()) << m.key;
    std::size_t chars = 0;
    for (unsigned char b : text) chars += (b & 0xC0) != 0x80;
    EXPECT_LE(chars, 245u) << m.key;
    for (std::sregex_iterator it(text.begin(), text.end(), brace), end; it != end; ++it)
      EXPECT_TRUE(std::regex_match(it->str(), placeholder)) << m.key << ": " << text;
  }
}

// The source file holds each key once; a second entry would silently win.
TEST(MessageCatalog, SourceHasNoDuplicateKeys) {
  std::ifstream in(kCatalogSource);
  ASSERT_TRUE(in) << kCatalogSource;
  std::set<std::string> seen;
  std::string line;
  std::size_t members = 0;
  const std::regex member("^  \"([^\"]+)\": ");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, member)) continue;
    ++members;
    EXPECT_TRUE(seen.insert(m[1]).second) << "duplicate key " << m[1];
  }
  EXPECT_EQ(members, message_catalog().size());
}

// The native catalog and the page dictionary are both the one source file.
TEST(MessageCatalog, NativeCatalogAndPageDictionaryComeFromTheSourceFile) {
  const std::string source = test::read_file(kCatalogSource);
  EXPECT_EQ(embedded_message_catalog_text(), source);
  ASSERT_TRUE(fs::exists(kPageDictionary)) << kPageDictionary;
  EXPECT_EQ(test::read_file(kPageDictionary), source);
}

// Each key that native code passes as a literal is in the catalog.
TEST(MessageCatalog, HoldsEveryKeyTheCodeLooksUp) {
  const std::regex call("i18n_translate\\(\\s*\"([^\"]*)\"");
  const std::string sample = "x = i18n_translate(\"ssh.timeout\", {{\"n\", v}});";
  std::smatch probe;
  ASSERT_TRUE(std::regex_search(sample, probe, call));
  ASSERT_EQ(probe[1], "ssh.timeout");
  std::size_t looked_up = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(MVD_SOURCE_DIR) / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string code = test::read_file(entry.path());
    for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it) {
      ++looked_up;
      const std::string key = (*it)[1];
      EXPECT_NE(message_catalog().find(key), nullptr) << entry.path() << " looks up " << key;
    }
  }
  if (looked_up == 0) GTEST_SKIP() << "no literal lookups in the code yet";
}

// The map built once gives what a fresh parse of the embedded text gives,
// from several threads at once.
TEST(MessageCatalog, SharedMapMatchesAFreshParse) {
  auto fresh = json::parse(embedded_message_catalog_text());
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->is_object());
  std::vector<std::thread> threads;
  std::vector<std::size_t> mismatches(4, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (const json::Member& m : fresh->as_object())
        if (i18n_translate(m.key) != m.value.as_string()) ++mismatches[t];
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t n : mismatches) EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace mvd
