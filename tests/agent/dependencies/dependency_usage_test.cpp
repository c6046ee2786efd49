// Whether an installed package is used, judged on real project trees, and
// the end-of-task check on real journals.
#include "agent/dependencies/dependency_usage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/dependencies/dependency_record.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Builds a small project for each test and judges it through the two helpers below: usage gives
// the verdict, collected gives the files that the walk picked up.
class DependencyUsageTest : public ::testing::Test {
 protected:
  DependencyUsageTest() {
    root = fs::canonical(tree.path()) / "projet";
    fs::create_directories(root);
    // The history lies beside the project and not in it, so journals are not picked up as project
    // files.
    env.set("MVD_TASK_HISTORY_DIR", (fs::canonical(tree.path()) / "history").string());
  }
  void declare_left_pad() { write_file(root / "package.json", R"({"dependencies":{"left-pad":"1.3.0"}})"); }
  std::string usage(std::string_view package = "left-pad", std::string_view version = "1.3.0") {
    return inspect_dependency_usage(root, package, version);
  }
  // Runs the same walk as the verdict, starting at the root with depth 0. The paths are sorted
  // because the order of a directory listing is not specified.
  std::vector<std::string> collected() {
    std::vector<DependencySource> sources;
    collect_dependency_sources(root, root, sources, 0);
    std::vector<std::string> paths;
    for (const auto& s : sources) paths.push_back(s.relative_path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  test::TempDir tree;
  test::ScopedEnv env;
  fs::path root;
};

// Both halves are needed: the declaration in package.json and an import in a source file. The
// manifest stays the same here and the source alone changes the verdict.
TEST_F(DependencyUsageTest, DeclaredAndImportedIsUsedAndWithoutTheImportUnused) {
  declare_left_pad();
  write_file(root / "src" / "main.js", "import leftPad from 'left-pad';\nconsole.log(leftPad('x', 3));\n");
  EXPECT_EQ(usage(), "USED");
  EXPECT_EQ(usage("Left-Pad"), "USED");  // case does not matter
  write_file(root / "src" / "main.js", "console.log('x'.padStart(3));\n");
  EXPECT_EQ(usage(), "DEPENDENCY_UNUSED");
  // A path below the package is not the package.
  write_file(root / "src" / "main.js", "const f = require('left-pad/lib');\n");
  EXPECT_EQ(usage(), "DEPENDENCY_UNUSED");
}

// The two index.html rows differ because a browser cannot resolve a bare name: in a page only a
// path into node_modules counts. A .vue file is judged like a script. A .txt file is not a source,
// so the project looks as if it had no code yet.
TEST_F(DependencyUsageTest, ReferenceFormsTable) {
  declare_left_pad();
  struct Case {
    const char* file;
    const char* content;
    std::string_view status;
  } cases[] = {
      {"a.ts", "import { x } from \"left-pad\";", "USED"},
      {"a.cjs", "const p = require(\"left-pad\");", "USED"},
      {"a.mjs", "import 'left-pad';", "USED"},
      {"a.vue", "<script>import leftPad from 'LEFT-PAD'</script>", "USED"},
      {"index.html", "<script src=\"./node_modules/left-pad/dist/index.js\"></script>", "USED"},
      {"index.html", "<script type=module>import leftPad from 'left-pad'</script>", "DEPENDENCY_UNUSED"},
      {"index.htm", "<script>import 'left-pad'</script>", "DEPENDENCY_UNUSED"},
      // An upper-case extension is still collected, but judged as a script.
      {"INDEX.HTML", "<script type=module>import leftPad from 'left-pad'</script>", "USED"},
      {"a.txt", "import 'left-pad';", "PENDING_SOURCE"},
  };
  for (const Case& c : cases) {
    // Clears the folder so that the file of the previous row does not influence this one.
    fs::remove_all(root / "s");
    write_file(root / "s" / c.file, c.content);
    EXPECT_EQ(usage(), c.status) << c.file << ": " << c.content;
  }
}

TEST_F(DependencyUsageTest, NoSourceOrOnlyHeavyFoldersIsPending) {
  declare_left_pad();
  EXPECT_EQ(usage(), "PENDING_SOURCE");
  // Each of these holds an import that would count elsewhere. The folders contain installed or
  // generated code, and the package's own files must not prove that the project uses it.
  for (const char* heavy : {"node_modules", "dist", "target", ".git"})
    write_file(root / heavy / "left-pad" / "index.js", "import 'left-pad';");
  write_file(root / "README.md", "import 'left-pad';");
  EXPECT_EQ(usage(), "PENDING_SOURCE");
  // Without a manifest declaration an import is not enough.
  fs::remove(root / "package.json");
  // With a source present the verdict is no longer pending: there is code to judge, but the
  // package is not declared.
  write_file(root / "main.js", "import 'left-pad';");
  EXPECT_EQ(usage(), "DEPENDENCY_UNUSED");
}

TEST_F(DependencyUsageTest, CdnCopiesWinOverALocalImport) {
  declare_left_pad();
  // On its own this import gives USED, as the row with another package on the host shows. The
  // other verdicts are therefore due to the page.
  write_file(root / "main.js", "import 'left-pad';");
  // A copy from a CDN is a version mismatch when its version differs from 1.3.0, and a source
  // mismatch when it fits or is not given. "1.3.0-beta" passes as the expected version, while "1"
  // and "2.0.0" do not.
  struct Case {
    const char* page;
    std::string_view status;
  } cases[] = {
      {"<script src=\"https://cdn.jsdelivr.net/npm/left-pad@1.3.0/index.js\"></script>", "DEPENDENCY_SOURCE_MISMATCH"},
      {"<script src=\"https://unpkg.com/left-pad@1.3.0-beta\"></script>", "DEPENDENCY_SOURCE_MISMATCH"},
      {"<script src=\"https://esm.sh/left-pad@2.0.0\"></script>", "DEPENDENCY_VERSION_MISMATCH"},
      {"<script src=\"https://cdn.skypack.dev/left-pad@1\"></script>", "DEPENDENCY_VERSION_MISMATCH"},  // shorter
      {"<script src=\"https://cdnjs.cloudflare.com/ajax/libs/left-pad/x.js\"></script>", "DEPENDENCY_SOURCE_MISMATCH"},
      {"<script src=\"https://unpkg.com/left-pad\"></script>", "DEPENDENCY_SOURCE_MISMATCH"},
      // A CDN host without the package's name is no CDN use.
      {"<script src=\"https://unpkg.com/other@1.0.0\"></script>", "USED"},
      // Only the first host of the list that the file holds counts, and its
      // version is the first "left-pad@" of the file.
      {"<script src=\"https://unpkg.com/left-pad@1.3.0\"></script><!-- cdn.jsdelivr.net -->",
       "DEPENDENCY_SOURCE_MISMATCH"},
  };
  for (const Case& c : cases) {
    write_file(root / "index.html", c.page);
    EXPECT_EQ(usage(), c.status) << c.page;
  }
}

// The verdict covers the pages together. A page without a version does not erase the one found in
// another, so 1.3.0 is still what gets compared.
TEST_F(DependencyUsageTest, ALaterCdnVersionReplacesAnEarlierOne) {
  declare_left_pad();
  write_file(root / "a" / "one.html", "<script src=\"https://unpkg.com/left-pad@1.3.0\"></script>");
  write_file(root / "a" / "two.html", "<script src=\"https://unpkg.com/left-pad\"></script>");
  // Whatever the listing order, the only non-empty version is the expected one.
  EXPECT_EQ(usage(), "DEPENDENCY_SOURCE_MISMATCH");
  // Both versions differ from 1.3.0, so the result is the same whichever page is read last.
  write_file(root / "a" / "two.html", "<script src=\"https://unpkg.com/left-pad@9.0.0\"></script>");
  write_file(root / "a" / "one.html", "<script src=\"https://unpkg.com/left-pad@9.1.0\"></script>");
  EXPECT_EQ(usage(), "DEPENDENCY_VERSION_MISMATCH");
}

TEST_F(DependencyUsageTest, WalkLimits) {
  declare_left_pad();
  // Counting the root as 0, folder c is at depth 3 and d at depth 4. The walk reads files in c and
  // does not enter d.
  write_file(root / "a" / "b" / "c" / "deep3.js", "x");
  write_file(root / "a" / "b" / "c" / "d" / "deep4.js", "import 'left-pad';");
  EXPECT_EQ(collected(), (std::vector<std::string>{"a/b/c/deep3.js"}));
  EXPECT_EQ(usage(), "DEPENDENCY_UNUSED");  // the depth-4 import is never read

  // The cut at 80,000 characters: an import right after it is not seen.
  std::string big(80000 - 5, 'x');
  // 79,995 plus 5 makes exactly 80,000 characters but 80,005 bytes. A cut by bytes would lose the
  // last letters and fail the check of the ending below.
  big += "ééééé";  // characters, not bytes: these are the last five kept
  write_file(root / "big.js", big + "import 'left-pad';");
  EXPECT_EQ(usage(), "DEPENDENCY_UNUSED");
  std::vector<DependencySource> sources;
  collect_dependency_sources(root, root, sources, 0);
  for (const auto& s : sources)
    if (s.relative_path == "big.js") EXPECT_TRUE(s.content.ends_with("ééééé"));
  // Removed, like the folder a below, so that the 81 files are the project's only sources.
  fs::remove(root / "big.js");

  // 80 files at most: one folder of 81, the import in only one of them.
  fs::remove_all(root / "a");
  // One more than the limit, and all in one folder, so the count and not the depth decides what is
  // left out.
  for (int i = 0; i < 81; ++i) write_file(root / "many" / ("f" + std::to_string(i) + ".js"), "x");
  EXPECT_EQ(collected().size(), 80u);
  std::vector<DependencySource> once;
  collect_dependency_sources(root, root, once, 0);
  // Which file is left out depends on the listing order, so it is found by comparing the names
  // with one walk instead of being assumed.
  std::string unread;
  for (int i = 0; i < 81; ++i) {
    const std::string name = "many/f" + std::to_string(i) + ".js";
    bool seen = false;
    for (const auto& s : once) seen |= s.relative_path == name;
    if (!seen) unread = name;
  }
  // An empty name would turn the next write against the project folder itself.
  ASSERT_FALSE(unread.empty());
  // The file already exists, so rewriting it adds no entry to the folder and the same file should
  // fall outside the limit again. If it were read, the verdict would be USED.
  write_file(root / unread, "import 'left-pad';");
  EXPECT_EQ(usage(), "DEPENDENCY_UNUSED");  // the 81st file is never read
}

// One link leads to a folder and one to a file, each with an import that would make the package
// USED. main.js is there so that a source remains and the verdict is not PENDING_SOURCE.
TEST_F(DependencyUsageTest, LinksOutOfTheWorkspaceAreNeitherEnteredNorRead) {
  declare_left_pad();
  const fs::path outside = fs::canonical(tree.path()) / "dehors";
  write_file(outside / "lib" / "use.js", "import 'left-pad';");
  write_file(outside / "single.js", "import 'left-pad';");
  fs::create_directory_symlink(outside / "lib", root / "lib");
  fs::create_symlink(outside / "single.js", root / "single.js");
  write_file(root / "main.js", "console.log(1);");
  EXPECT_EQ(collected(), (std::vector<std::string>{"main.js"}));
  EXPECT_EQ(usage(), "DEPENDENCY_UNUSED");
  // A link that stays inside is followed.
  write_file(root / "real" / "use.js", "import 'left-pad';");
  fs::create_directory_symlink(root / "real", root / "alias");
  EXPECT_EQ(usage(), "USED");
  // The same file is listed under both paths: the walk does not merge duplicates, and the copy
  // takes its own place in the list.
  EXPECT_EQ(collected(), (std::vector<std::string>{"alias/use.js", "main.js", "real/use.js"}));
}

TEST_F(DependencyUsageTest, Crates) {
  // The manifest covers plain and inline-table entries and a section for one target. "rand" stands
  // under [features], where a matching key must not be taken for a dependency.
  write_file(root / "Cargo.toml",
             "[package]\nname = \"projet\"\n\n[dependencies]\nserde_json = \"1\"\ndemo-lib = { version = \"0.1.0\" }\n"
             "\n[target.'cfg(unix)'.dependencies]\nnix = \"0.27\"\n\n[features]\nrand = []\n");
  auto crate = [&](std::string_view name) { return inspect_dependency_usage(root, name, "0.1.0", "cargo"); };
  EXPECT_EQ(crate("demo-lib"), "PENDING_SOURCE");
  // The manifest says demo-lib and the code demo_lib: Rust identifiers cannot contain a hyphen, so
  // the name is converted before the search.
  write_file(root / "src" / "main.rs", "fn main() { println!(\"{}\", demo_lib::demo()); }\n");
  EXPECT_EQ(crate("demo-lib"), "USED");
  EXPECT_EQ(crate("serde_json"), "DEPENDENCY_UNUSED");  // declared only
  // Covers the "use" and "extern crate" forms; the path form without either was seen in main.rs.
  // nix also shows that a dependency under a target section counts as declared.
  write_file(root / "src" / "lib.rs", "use serde_json::Value;\nextern crate nix;\nuse rand;\n");
  EXPECT_EQ(crate("serde_json"), "USED");
  EXPECT_EQ(crate("nix"), "USED");
  EXPECT_EQ(crate("rand"), "DEPENDENCY_UNUSED");  // a feature, not a dependency
  // "use serde" is not serde_json, and "my_demo_lib::" is not demo_lib.
  write_file(root / "Cargo.toml", "[dev-dependencies]\nserde = \"1\"\n");
  write_file(root / "src" / "main.rs", "use serde_json;\nfn f() { my_serde::x(); }\n");
  // Leaves main.rs as the only Rust file, so the verdict rests on its two near matches.
  fs::remove(root / "src" / "lib.rs");
  EXPECT_EQ(crate("serde"), "DEPENDENCY_UNUSED");
  // A JavaScript import of the same name is no use of a crate.
  write_file(root / "src" / "main.js", "import 'serde';");
  // The JavaScript file is a source for npm packages; for a crate it changes nothing.
  EXPECT_EQ(crate("serde"), "DEPENDENCY_UNUSED");
}

// The match is exact: lower case and a trailing space both fail. PENDING_SOURCE is not a failure,
// because a project without code gives no ground for a verdict.
TEST(DependencyUsageCodes, OnlyTheFourFailures) {
  for (const char* c : {"DEPENDENCY_UNUSED", "DEPENDENCY_SOURCE_MISMATCH", "DEPENDENCY_VERSION_MISMATCH",
                        "DEPENDENCY_CDN_SUBSTITUTION_REJECTED"})
    EXPECT_TRUE(is_dependency_usage_failure(c)) << c;
  for (const char* c : {"USED", "PENDING_SOURCE", "DEPENDENCY_ARCHITECTURE_INCOMPATIBLE", "dependency_unused",
                        "DEPENDENCY_UNUSED "})
    EXPECT_FALSE(is_dependency_usage_failure(c)) << c;
}

// Adds a journal to the project, since the end-of-task check learns from it which package was
// installed, by which task and for which ecosystem.
class InstalledEffectTest : public DependencyUsageTest {
 protected:
  // The request id is fixed, so a later call within a test replaces the earlier record.
  void journal(std::string status, std::string task = "t-1", std::string ecosystem = "npm") {
    DependencyEffectRecord r;
    r.task_id = std::move(task);
    r.request_id = "req-1";
    r.workspace = root.string();
    r.ecosystem = std::move(ecosystem);
    // Reads status before it is moved into the record below; after the move its value could no
    // longer be relied on.
    r.operation = status == "REMOVED" ? "remove" : "add";
    r.package = "left-pad";
    r.version = "1.3.0";
    r.status = std::move(status);
    ASSERT_TRUE(write_dependency_journal(r));
  }
  // asked is passed in and out: it tells the check whether a repair was already requested, and the
  // check sets it when it asks for one.
  std::optional<std::string> effect(std::string_view end_state, bool& asked, std::string_view task = "t-1") {
    return installed_dependency_effect("req-1", task, root.string(), end_state, asked);
  }
};

// The first unused verdict asks for a repair and sets the flag. With the flag set, the same state
// gives the code instead, so a task is not sent to repair forever. The three end states used here
// are judged alike.
TEST_F(InstalledEffectTest, OneRepairThenTheCode) {
  declare_left_pad();
  write_file(root / "main.js", "console.log(1);");
  journal("INSTALLED");
  bool asked = false;
  EXPECT_EQ(effect("completed", asked), "repair");
  EXPECT_TRUE(asked);
  EXPECT_EQ(effect("", asked), "DEPENDENCY_UNUSED");
  EXPECT_EQ(effect("candidate", asked), "DEPENDENCY_UNUSED");
  // The verdict is computed anew from the files on each call, so a repaired project passes
  // although the flag is still set.
  write_file(root / "main.js", "import leftPad from 'left-pad';");
  EXPECT_EQ(effect("completed", asked), std::nullopt);
}

// The grounds for not judging are tried one by one: no journal, a removal, another task's record,
// an end state that is not a finish, and a missing workspace. None may set the flag, or the one
// repair would be spent for nothing.
TEST_F(InstalledEffectTest, NothingToJudge) {
  declare_left_pad();
  write_file(root / "main.js", "console.log(1);");
  bool asked = false;
  EXPECT_EQ(effect("completed", asked), std::nullopt);  // no journal
  journal("REMOVED");
  EXPECT_EQ(effect("completed", asked), std::nullopt);
  journal("INSTALLED", "autre-tache");
  EXPECT_EQ(effect("completed", asked), std::nullopt);
  // Now the record itself would lead to a repair, so the end states in the loop are the only thing
  // that prevents it.
  journal("INSTALLED");
  for (const char* state : {"limit", "cancelled", "dependency-approval"}) EXPECT_EQ(effect(state, asked), std::nullopt);
  EXPECT_FALSE(asked);
  // The journal survives because the history folder lies beside the project.
  fs::remove_all(root);
  EXPECT_EQ(effect("completed", asked), std::nullopt);  // workspace gone
  EXPECT_FALSE(asked);
}

// The ecosystem comes from the record and not from the caller. Judged as npm, this project would
// lack both a package.json and a script source.
TEST_F(InstalledEffectTest, ACrateRecordIsJudgedAsACrate) {
  write_file(root / "Cargo.toml", "[dependencies]\nleft-pad = \"1.3.0\"\n");
  write_file(root / "src" / "main.rs", "fn main() { left_pad::pad(); }");
  journal("INSTALLED", "t-1", "cargo");
  bool asked = false;
  EXPECT_EQ(effect("completed", asked), std::nullopt);
  write_file(root / "src" / "main.rs", "fn main() {}");
  EXPECT_EQ(effect("completed", asked), "repair");
}

}  // namespace
}  // namespace mvd

namespace mvd {
namespace {

TEST_F(InstalledEffectTest, TheRepairPromptNamesTheInstalledPackage) {
  // Without a journal the generic word "package" takes the place of the name and the version is
  // empty, which explains the two spaces in the expected text.
  const DependencyRepairPrompt none = dependency_repair_prompt("req-1", "Écris la page.");
  EXPECT_NE(none.system.find("must import package  from ./node_modules/package/dist/index.js."), std::string::npos);
  // The user's own request is passed on unchanged; the instruction goes into the system part.
  EXPECT_EQ(none.user, "Écris la page.");
  journal("INSTALLED");
  EXPECT_NE(dependency_repair_prompt("req-1", "x").system.find(
                "must import left-pad 1.3.0 from ./node_modules/left-pad/dist/index.js. Do not use a bare specifier"),
            std::string::npos);
  // Replaces the npm record under the same request id. The prompt must then drop the node_modules
  // path and give the Rust spelling, left_pad for left-pad.
  journal("INSTALLED", "t-1", "cargo");
  const std::string crate = dependency_repair_prompt("req-1", "x").system;
  EXPECT_EQ(crate.find("node_modules"), std::string::npos);
  EXPECT_NE(crate.find("use left_pad or left_pad::"), std::string::npos);
}

}  // namespace
}  // namespace mvd
