// The dependency effect record: its reader, its two written forms and its
// journal file in the task-history folder.
#include "agent/dependencies/dependency_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/tasks/task_history.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Sets the npm install that the tests start from. Fields not set here keep their defaults: schema
// version 1, `referenced` false and `usage_status` empty, as the written forms below show.
// `kEighteen` spells out the same values in positional order, so a change here has to be made
// there too.
DependencyEffectRecord sample(std::string request_id = "req-1") {
  DependencyEffectRecord r;
  r.task_id = "task-1";
  r.request_id = std::move(request_id);
  r.workspace = "/w/projet";
  r.ecosystem = "npm";
  r.operation = "add";
  r.package = "left-pad";
  r.version = "1.3.0";
  r.registry = "https://registry.npmjs.org";
  r.manifest = "package.json";
  r.lockfile = "package-lock.json";
  r.node_modules_created = true;
  r.started_at = 1700000000123;
  r.completed_at = 1700000001456;
  r.status = "INSTALLED";
  r.scripts = "blocked";
  return r;
}

// The sample's values in the positional form, without the two optional ones.
const std::string kEighteen =
    R"(1,"task-1","req-1","/w/projet","npm","add","left-pad","1.3.0","https://registry.npmjs.org",)"
    R"("package.json","package-lock.json",false,true,false,1700000000123,1700000001456,"INSTALLED","blocked")";

// Replaces the first occurrence only. When `from` is absent the expectation records it, and
// `replace` then throws `std::out_of_range` for the `npos` position, so a case can't go on with
// unedited text.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(DependencyRecord, ReaderCases) {
  const std::string full = dependency_record_compact_text(sample());
  // Each removed key takes its leading comma with it, which keeps the JSON valid although these
  // two keys come last.
  const std::string bare = with(with(full, R"(,"referenced":false)", ""), R"(,"usage_status":"")", "");
  // Most texts are one edit away from a form that loads, so a refusal points at that edit. Cutting
  // `kEighteen` at its last comma drops "blocked" and leaves 17 values. 4294967296 is one more
  // than 32 unsigned bits can hold. 1.0 and 1e3 are whole numbers in value, yet integer fields
  // refuse that notation.
  struct Case {
    const char* what;
    std::string text;
    bool loads;
  } cases[] = {
      {"full", full, true},
      {"no referenced nor usage_status", bare, true},
      {"extra key", with(full, "{", R"({"note":{"a":[1,2]},)"), true},
      {"status twice", with(full, "{", R"({"status":"INSTALLED",)"), false},
      {"status null", with(full, R"("status":"INSTALLED")", R"("status":null)"), false},
      {"missing status", with(full, R"("status":"INSTALLED",)", ""), false},
      {"18 values", "[" + kEighteen + "]", true},
      {"20 values", "[" + kEighteen + ",true,\"used\"]", true},
      {"17 values", "[" + kEighteen.substr(0, kEighteen.rfind(',')) + "]", false},
      {"21 values", "[" + kEighteen + ",false,\"\",1]", false},
      {"second object", full + full, false},
      {"blank lines after", full + "\n\r\n \t\n", true},
      {"byte-order mark", "\xEF\xBB\xBF" + full, false},
      {"schema 7", with(full, R"("schema_version":1)", R"("schema_version":7)"), true},
      {"schema -1", with(full, R"("schema_version":1)", R"("schema_version":-1)"), false},
      {"schema 2^32", with(full, R"("schema_version":1)", R"("schema_version":4294967296)"), false},
      {"schema 1.0", with(full, R"("schema_version":1)", R"("schema_version":1.0)"), false},
      {"time 1e3", with(full, R"("started_at":1700000000123)", R"("started_at":1e3)"), false},
      {"time negative", with(full, R"("started_at":1700000000123)", R"("started_at":-5)"), false},
      {"boolean as 0", with(full, R"("referenced":false)", R"("referenced":0)"), false},
      {"a string", "\"record\"", false},
  };
  for (const Case& c : cases) {
    auto r = read_dependency_effect_record(c.text);
    EXPECT_EQ(r.ok(), c.loads) << c.what << ": " << (r.ok() ? std::string("loaded") : r.message());
  }
  // Left-out optional fields must take their defaults, which are also what the sample holds, so
  // both short forms equal it.
  EXPECT_EQ(*read_dependency_effect_record(bare), sample());
  auto eighteen = read_dependency_effect_record("[" + kEighteen + "]");
  EXPECT_EQ(*eighteen, sample());
  // A higher schema version is kept as read and not reset to 1.
  EXPECT_EQ(read_dependency_effect_record(with(full, R"("schema_version":1)", R"("schema_version":7)"))->schema_version,
            7u);
  // The refusal names the expected type. For an array of the wrong length it also gives the full
  // count of 20, even though 18 values load.
  EXPECT_NE(read_dependency_effect_record("17").message().find("struct DependencyEffectRecord"), std::string::npos);
  EXPECT_NE(read_dependency_effect_record("[1]").message().find("struct DependencyEffectRecord with 20 elements"),
            std::string::npos);
}

TEST(DependencyRecord, WrittenForms) {
  DependencyEffectRecord r = sample();
  // A backslash, quotes, blanks and a non-ASCII letter have to survive escaping in both written
  // forms and the way back through the reader.
  r.workspace = "C:\\proj \"x\" é";
  const std::string compact = dependency_record_compact_text(r);
  EXPECT_EQ(compact.find_first_of(" \n"), compact.find(" \\\"x"));  // only the blanks inside the path
  EXPECT_TRUE(compact.starts_with(R"({"schema_version":1,"task_id":"task-1",)")) << compact;
  EXPECT_TRUE(compact.ends_with(R"("referenced":false,"usage_status":""})")) << compact;
  // The journal form indents by two spaces and ends at the closing brace, without a final newline.
  const std::string journal = dependency_record_journal_text(r);
  EXPECT_TRUE(journal.starts_with("{\n  \"schema_version\": 1,\n  \"task_id\": \"task-1\",\n")) << journal;
  EXPECT_TRUE(journal.ends_with("\n  \"usage_status\": \"\"\n}")) << journal;
  EXPECT_EQ(*read_dependency_effect_record(journal), r);
  EXPECT_EQ(*read_dependency_effect_record(compact), r);
}

// Points the history setting two levels below the temporary folder. Neither level exists at first,
// so the first write has to create both.
class DependencyJournal : public ::testing::Test {
 protected:
  // `MVD_DATA_DIR` matters once the history setting is blank, because the default folder is then
  // taken from it.
  DependencyJournal() { env.set("MVD_DATA_DIR", data.path().string()).set("MVD_TASK_HISTORY_DIR", folder().string()); }
  fs::path folder() const { return data.path() / "hist" / "deeper"; }

  // Members are destroyed in reverse order, so `env` goes before the folder that its settings
  // name.
  test::TempDir data;
  test::ScopedEnv env;
};

// Ids keep their ASCII letters, digits, "-" and "_" (at most 80); an id
// that lost characters also gets a digest of the whole id, so two ids that
// keep the same characters never share a journal.
TEST_F(DependencyJournal, NamesKeepLettersDigitsDashAndUnderscore) {
  auto name = [&](std::string_view id) { return dependency_journal_path(folder(), id).filename().string(); };
  EXPECT_EQ(dependency_journal_path(folder(), "Ab_9-z"), folder() / "dependency-Ab_9-z.json");
  // "../req 1" loses the dots, the slash and the space. "req1" remains, and the dash after it
  // introduces the digest.
  EXPECT_TRUE(name("../req 1").starts_with("dependency-req1-")) << name("../req 1");
  // Both ids reduce to "req1", so only the digest of the whole id tells them apart.
  EXPECT_NE(name("../req 1"), name("req 1"));
  EXPECT_NE(name("req1"), name("req 1"));
  EXPECT_EQ(name("../req 1"), name("../req 1"));
  // `find_first_not_of` takes its argument as a set of characters. The check therefore says that
  // nothing but the fixed parts of the name and hex digits is left, and no byte of the accented
  // letters.
  EXPECT_EQ(name("\u00e9\u00e0\u00fc").find_first_not_of("dependency-0123456789abcdef.json"), std::string::npos)
      << name("\u00e9\u00e0\u00fc");
  EXPECT_NE(name("\u00e9\u00e0\u00fc"), name("\u00e9\u00e0"));
  // Being cut from 100 to 80 characters counts as losing characters, so this id gets a digest. The
  // id of exactly 80 below fits whole and gets none, which keeps the two names apart.
  const std::string hundred(100, 'q');
  EXPECT_TRUE(name(hundred).starts_with("dependency-" + std::string(80, 'q') + "-")) << name(hundred);
  EXPECT_NE(name(hundred), name(std::string(80, 'q')));
  // An empty id falls back to the word "task" and has no digest.
  EXPECT_EQ(dependency_journal_path(folder(), ""), folder() / "dependency-task.json");
}

TEST_F(DependencyJournal, WriteLoadReplaceAndKeepOthers) {
  EXPECT_FALSE(DependencyEffectRecord::load("req-1"));  // no folder yet
  DependencyEffectRecord first = sample("../req 1");
  ASSERT_TRUE(write_dependency_journal(first));
  const fs::path file = dependency_journal_path(folder(), "../req 1");
  EXPECT_EQ(test::read_file(file), dependency_record_journal_text(first));
  EXPECT_EQ(DependencyEffectRecord::load("../req 1"), first);
  // "req1" is kept whole and leads to the plain name without a digest, where nothing was written.
  EXPECT_FALSE(DependencyEffectRecord::load("req1"));  // another id that keeps the same letters

  DependencyEffectRecord other = sample("req-2");
  other.package = "is-odd";
  ASSERT_TRUE(write_dependency_journal(other));
  // Keeps the request id of `first`, so this write has to replace that journal and leave the one
  // for "req-2" alone.
  DependencyEffectRecord second = first;
  second.operation = "remove";
  second.status = "REMOVED";
  ASSERT_TRUE(write_dependency_journal(second));
  EXPECT_EQ(DependencyEffectRecord::load("../req 1"), second);
  EXPECT_EQ(DependencyEffectRecord::load("req-2"), other);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left beside them

  // The first 40 bytes end just after the opening quote and first letter of the `task_id` value.
  // Such a file must load as no record, not as a partly filled one.
  test::write_file(file, dependency_record_journal_text(second).substr(0, 40));  // a torn file
  EXPECT_FALSE(DependencyEffectRecord::load("../req 1"));
}

TEST_F(DependencyJournal, TheFolderFollowsTheSetting) {
  // A setting of blanks only counts as not set, and the journal goes to "task-history" under the
  // data folder.
  env.set("MVD_TASK_HISTORY_DIR", " \t ");
  ASSERT_TRUE(write_dependency_journal(sample()));
  EXPECT_TRUE(fs::is_regular_file(data.path() / "task-history" / "dependency-req-1.json"));
  EXPECT_EQ(DependencyEffectRecord::load("req-1"), sample());
  // The setting is read again at each call, so the record just written is out of reach once the
  // folder changes.
  env.set("MVD_TASK_HISTORY_DIR", folder().string());
  EXPECT_FALSE(DependencyEffectRecord::load("req-1"));
}

TEST_F(DependencyJournal, AFolderThatCannotBeMadeFailsTheWrite) {
  // `folder()` lies below "hist", so a plain file of that name keeps the directories from being
  // created. The failure has to come back as a result with a message.
  test::write_file(data.path() / "hist", "a file where the folder goes");
  auto written = write_dependency_journal(sample());
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.message().empty());
  EXPECT_FALSE(DependencyEffectRecord::load("req-1"));
}

}  // namespace
}  // namespace mvd
