// Dependency request checks: argument keys, source forms, names, versions,
// and the manifest checks on real files.
#include "agent/dependencies/dependency_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "records/json/parse.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// An empty check means accepted; a filled one holds the code of the refusal.
std::string code_of(const DependencyCheck& c) { return c ? std::string(*c) : "ok"; }

TEST(DependencyChecks, ArgumentKeys) {
  // Just the keys are judged here: a number as name passes, and so does an object without keys.
  // Keys are case-sensitive, so "Name" is unknown. A value that is not an object gets another code
  // than an unknown key does.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"left-pad","ecosystem":"npm"})", "ok"},
      {R"({"name":1,"ecosystem":[],"operation":"add","version_policy":null})", "ok"},
      {R"({})", "ok"},
      {R"({"name":"left-pad","ecosystem":"npm","url":"x"})", "DEPENDENCY_NO_ARBITRARY_FLAGS"},
      {R"({"cwd":"/"})", "DEPENDENCY_NO_ARBITRARY_FLAGS"},
      {R"({"Name":"x"})", "DEPENDENCY_NO_ARBITRARY_FLAGS"},
      {R"(["left-pad","npm"])", "DEPENDENCY_NO_ARBITRARY_COMMAND"},
      {R"("npm install left-pad")", "DEPENDENCY_NO_ARBITRARY_COMMAND"},
      {R"(null)", "DEPENDENCY_NO_ARBITRARY_COMMAND"},
  };
  for (const auto& [text, want] : cases) {
    auto v = json::parse(text);
    // ASSERT, because the next line dereferences the parsed value.
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(code_of(check_dependency_arguments(*v)), want) << text;
  }
}

TEST(DependencyChecks, SourceRulesInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "ok"},
      {"left-pad", "ok"},
      {"1.2.3", "ok"},
      {"github:user/repo", "ok"},  // the name rule catches this one
      {"  GIT+https://example.org/x.git", "DEPENDENCY_GIT_SOURCE_REJECTED"},
      {"https://GitHub.com/user/repo", "DEPENDENCY_GIT_SOURCE_REJECTED"},  // host before "://"
      {"user/github.com-mirror", "DEPENDENCY_GIT_SOURCE_REJECTED"},
      {"git://host/x", "DEPENDENCY_GIT_SOURCE_REJECTED"},
      {"ssh:git@host:x", "DEPENDENCY_GIT_SOURCE_REJECTED"},
      {"https://example.org/p.tgz", "DEPENDENCY_URL_SOURCE_REJECTED"},  // rule 5 before rule 7
      {"FILE:../lib", "DEPENDENCY_URL_SOURCE_REJECTED"},  // never the path code
      {"pkg-1.0.0.TGZ", "DEPENDENCY_URL_SOURCE_REJECTED"},
      {"../lib", "DEPENDENCY_PATH_SOURCE_REJECTED"},
      {"./lib", "DEPENDENCY_PATH_SOURCE_REJECTED"},
      {"\t/opt/lib\n", "DEPENDENCY_PATH_SOURCE_REJECTED"},
      {"C:\\lib", "DEPENDENCY_PATH_SOURCE_REJECTED"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(code_of(dependency_source_rejection(text)), want) << text;
}

TEST(DependencyChecks, NameLengthAndCharacters) {
  // 214 is the longest name accepted; one character more is refused.
  const std::string a214(214, 'a');
  EXPECT_EQ(code_of(validate_dependency_name("npm", a214)), "ok");
  EXPECT_EQ(code_of(validate_dependency_name("npm", a214 + "a")), "DEPENDENCY_NAME_VALIDATION");
  // The semicolon is character 215 here, so the length is refused first. In the next line the name
  // has 214 characters, the length passes and the semicolon decides the code.
  EXPECT_EQ(code_of(validate_dependency_name("npm", std::string(214, 'a') + ";")), "DEPENDENCY_NAME_VALIDATION");
  EXPECT_EQ(code_of(validate_dependency_name("npm", std::string(213, 'a') + ";")), "DEPENDENCY_NO_ARBITRARY_COMMAND");
  EXPECT_EQ(code_of(validate_dependency_name("npm", "")), "DEPENDENCY_NAME_VALIDATION");

  // Characters with a meaning to a shell get the code for commands. Each one stands in the middle
  // of a name that is valid without it.
  for (char c : std::string("!\"$&'()*;<=>?[]\\`{}|")) {
    EXPECT_EQ(code_of(validate_dependency_name("npm", std::string("left") + c + "pad")),
              "DEPENDENCY_NO_ARBITRARY_COMMAND")
        << c;
  }
  // These are not allowed in a name either, but they get the plain name code. A colon as such is
  // no source form: "left:pad" is a bad name, while "File:x" in the table below is a rejected URL
  // source.
  for (char c : std::string("#%+,:^~")) {
    EXPECT_EQ(code_of(validate_dependency_name("npm", std::string("left") + c + "pad")), "DEPENDENCY_NAME_VALIDATION")
        << c;
  }

  // The order of the rules shows in the first row: "left pad;" has a blank and a semicolon, and
  // the semicolon decides. The row with the zero byte passes the length 8 (4 + 1 + 3), since a
  // plain literal would end at that byte and leave the valid name "left". Blanks and control
  // characters outside ASCII are written as their UTF-8 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"left pad;", "DEPENDENCY_NO_ARBITRARY_COMMAND"},  // characters before blanks
      {"left pad", "DEPENDENCY_NAME_VALIDATION"},
      {"left\tpad", "DEPENDENCY_NAME_VALIDATION"},
      {"left\xc2\xa0pad", "DEPENDENCY_NAME_VALIDATION"},      // no-break space
      {"left\xe2\x80\x83pad", "DEPENDENCY_NAME_VALIDATION"},  // em space
      {std::string("left\0pad", 8), "DEPENDENCY_NAME_VALIDATION"},
      {"left\xc2\x85pad", "DEPENDENCY_NAME_VALIDATION"},  // NEL, a C1 control
      {"left\xc2\x9fpad", "DEPENDENCY_NAME_VALIDATION"},
      {"GitHub:user/repo", "DEPENDENCY_URL_SOURCE_REJECTED"},
      {"git+ssh:x", "DEPENDENCY_URL_SOURCE_REJECTED"},
      {"user@git@host", "DEPENDENCY_URL_SOURCE_REJECTED"},
      {"File:x", "DEPENDENCY_URL_SOURCE_REJECTED"},
      {"https://x", "DEPENDENCY_URL_SOURCE_REJECTED"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(code_of(validate_dependency_name("npm", name)), want) << name;
}

TEST(DependencyChecks, NpmAndCrateNames) {
  // A scope needs exactly one slash with text on both sides. Dots may stand inside a part, but not
  // at its start or end and not twice in a row. Capitals are allowed, letters outside ASCII are
  // not.
  const std::pair<std::string, bool> npm[] = {
      {"left-pad", true},   {"Left_Pad.js", true},  {"@scope/pkg", true}, {"@my.scope/Pkg", true},
      {"@", false},         {"@scope", false},      {"@/pkg", false},     {"@scope/", false},
      {"@scope/a/b", false}, {"a/b", false},        {".pkg", false},      {"pkg.", false},
      {"a..b", false},      {"@.scope/pkg", false}, {"@scope/.pkg", false}, {"café", false},
  };
  for (const auto& [name, valid] : npm) {
    EXPECT_EQ(is_valid_npm_package_name(name), valid) << name;
    // The same names go through the full check as well, so the choice of the rule set by ecosystem
    // is tested along with the rule itself.
    EXPECT_EQ(code_of(validate_dependency_name("npm", name)), valid ? "ok" : "DEPENDENCY_NAME_VALIDATION") << name;
  }
  // Crate names start with a letter or an underscore and have no dots, so "a.b" fails here though
  // dots may stand inside an npm name.
  const std::pair<std::string, bool> crates[] = {
      {"serde", true},   {"Serde_JSON", true}, {"_private", true}, {"tokio-util2", true},
      {"2fast", false},  {"-x", false},        {"a.b", false},     {"@scope/x", false},
  };
  for (const auto& [name, valid] : crates) {
    EXPECT_EQ(is_valid_crate_name(name), valid) << name;
    EXPECT_EQ(code_of(validate_dependency_name("cargo", name)), valid ? "ok" : "DEPENDENCY_NAME_VALIDATION") << name;
  }
  // "requests" would pass as a name, so the code can only come from the ecosystem. The ecosystem
  // is matched with its exact case, as the next line shows.
  EXPECT_EQ(code_of(validate_dependency_name("pip", "requests")), "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
  EXPECT_EQ(code_of(validate_dependency_name("Npm", "left-pad")), "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
}

TEST(DependencyChecks, Versions) {
  // Accepted are the exact word latest and three numbers with an optional suffix after a hyphen.
  // The first hyphen starts the suffix and later ones belong to it, so "1.2.3-rc-1.x-y" passes.
  // Each part of the suffix between dots must have text, which refuses "1.2.3-a..b" and
  // "1.2.3-a.". Ranges, a leading v and build data after a plus sign are refused.
  const std::pair<std::string, std::string> cases[] = {
      {"latest", "ok"},
      {"1.2.3", "ok"},
      {"0.0.0", "ok"},
      {"10.20.30-beta.1", "ok"},
      {"1.2.3-rc-1.x-y", "ok"},
      {"1.2.3-0", "ok"},
      {"Latest", "DEPENDENCY_NAME_VALIDATION"},
      {"", "DEPENDENCY_NAME_VALIDATION"},
      {"^1.2.3", "DEPENDENCY_NAME_VALIDATION"},
      {"~1.2.3", "DEPENDENCY_NAME_VALIDATION"},
      {">=1.2.3", "DEPENDENCY_NAME_VALIDATION"},
      {"v1.2.3", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3.4", "DEPENDENCY_NAME_VALIDATION"},
      {"1..3", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3+build.5", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3-beta+build", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3-", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3-a..b", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3-a.", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3-x/../../evil", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3-git:host", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3-a@b", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3-a b", "DEPENDENCY_NAME_VALIDATION"},
      {"1.2.3-é", "DEPENDENCY_NAME_VALIDATION"},
      {"github:user/repo", "DEPENDENCY_NAME_VALIDATION"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(code_of(validate_dependency_version(text)), want) << text;
  // The same github: text passes the source check as a version policy.
  EXPECT_EQ(code_of(dependency_source_rejection("github:user/repo")), "ok");
}

TEST(DependencyChecks, EcosystemNeedsARegularManifest) {
  test::TempDir npm, cargo, folder, empty;
  npm.write("package.json", "{}");
  cargo.write("Cargo.toml", "[package]\n");
  // The name is right but it is a folder, so it does not count as a manifest.
  fs::create_directory(folder / "package.json");
  EXPECT_EQ(code_of(check_dependency_ecosystem(npm.path(), "npm")), "ok");
  EXPECT_EQ(code_of(check_dependency_ecosystem(cargo.path(), "cargo")), "ok");
  // The ecosystem is known, but this folder has no Cargo.toml; a missing manifest gives the same
  // code as an unknown ecosystem.
  EXPECT_EQ(code_of(check_dependency_ecosystem(npm.path(), "cargo")), "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
  EXPECT_EQ(code_of(check_dependency_ecosystem(npm.path(), "NPM")), "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
  EXPECT_EQ(code_of(check_dependency_ecosystem(folder.path(), "npm")), "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
  EXPECT_EQ(code_of(check_dependency_ecosystem(empty.path(), "npm")), "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
}

TEST(DependencyChecks, DeclaredInTheManifest) {
  test::TempDir cargo, npm, broken, folder;
  // The text mixes CRLF and LF line ends, indents with blanks and a tab, leaves out the blanks
  // around the equals sign and quotes one key. The crates declared in these ways must all be
  // found.
  cargo.write("Cargo.toml",
              "[package]\r\nname = \"app\"\r\n[dependencies]\r\n  serde = \"1\"\r\ntokio={ version = \"1\" }\n"
              "\"quoted-crate\" = \"2\"\nanyhow-ext = \"1\"\nclap_derive=\"4\"  # uses clap\n[dev-dependencies]\n"
              "\t rand = \"0.8\"\n");
  // Whole keys are compared: anyhow-ext does not declare anyhow, and clap_derive with the comment
  // after it does not declare clap. The version inside tokio's inline table is not a crate.
  const std::pair<std::string, bool> crates[] = {
      {"serde", true},  {"tokio", true},  {"quoted-crate", true}, {"rand", true},   {"anyhow-ext", true},
      {"anyhow", false}, {"clap", false}, {"Serde", false},        {"version", false}, {"name", false},
  };
  for (const auto& [name, declared] : crates)
    EXPECT_EQ(manifest_declares_dependency(cargo.path(), "cargo", name), declared) << name;

  // react stands under peerDependencies and vite is just a word in the description, so neither
  // counts as declared; dependencies and devDependencies do.
  npm.write("package.json", R"({"dependencies":{"left-pad":"1"},"devDependencies":{"@types/node":"20"},)"
                            R"("peerDependencies":{"react":"18"},"description":"vite"})");
  EXPECT_TRUE(manifest_declares_dependency(npm.path(), "npm", "left-pad"));
  EXPECT_TRUE(manifest_declares_dependency(npm.path(), "npm", "@types/node"));
  EXPECT_FALSE(manifest_declares_dependency(npm.path(), "npm", "react"));
  EXPECT_FALSE(manifest_declares_dependency(npm.path(), "npm", "vite"));
  EXPECT_FALSE(manifest_declares_dependency(npm.path(), "npm", "Left-Pad"));
  // No Cargo.toml in this folder: the answer is false, not an error, as it is for the unknown
  // ecosystem in the next line.
  EXPECT_FALSE(manifest_declares_dependency(npm.path(), "cargo", "left-pad"));
  EXPECT_FALSE(manifest_declares_dependency(npm.path(), "pip", "left-pad"));

  // The last closing brace is left out, so the JSON does not parse. The name stands in the text,
  // yet nothing counts as declared.
  broken.write("package.json", R"({"dependencies":{"left-pad":"1"})");
  EXPECT_FALSE(manifest_declares_dependency(broken.path(), "npm", "left-pad"));
  fs::create_directory(folder / "Cargo.toml");
  EXPECT_FALSE(manifest_declares_dependency(folder.path(), "cargo", "serde"));
}

// Only keys of the dependencies tables count: a key of [package],
// [features] or [package.metadata], a longer name and a comment do not.
TEST(DependencyChecks, DeclaredOnlyInADependenciesTable) {
  // Covers the forms a declaration can take: a plain key, a key in a target table, a table of its
  // own such as [dependencies.regex], and a dotted key such as log.workspace. tokio appears just
  // as a feature, and the version key under [dependencies.regex] describes regex, so it is not a
  // crate.
  const std::string manifest =
      "# serde = \"1\" came out with 0.3\n"
      "[package]\nname = \"app\"\nversion = \"0.1.0\"\n"
      "[features]\ntokio = [\"dep:tokio\"]\n"
      "[dependencies]\nserde_json = \"1\"\n  # anyhow = \"1\"\n"
      "[package.metadata.docs]\nrand = \"0.8\"\n"
      "[target.'cfg(unix)'.dependencies]\nlibc = \"0.2\"\n"
      "[target.x86_64-unknown-linux-gnu.dev-dependencies]\ntempfile = { version = \"3\" }\n"
      "[dependencies.regex]\nversion = \"1\"\n"
      "[dependencies]\nlog.workspace = true\n";
  const std::pair<std::string, bool> crates[] = {
      {"serde", false},  {"anyhow", false},  {"name", false},  {"version", false}, {"tokio", false},
      {"rand", false},   {"serde_json", true}, {"libc", true},  {"tempfile", true},  {"regex", true},
      {"log", true},     {"Regex", false},
  };
  for (const auto& [name, declared] : crates)
    EXPECT_EQ(cargo_manifest_declares(manifest, name, CrateNameMatch::Exact), declared) << name;

  test::TempDir cargo;
  // The same table again through a file: manifest_declares_dependency must give the same answers
  // as the exact match on the text, so Regex is not found there either.
  cargo.write("Cargo.toml", manifest);
  for (const auto& [name, declared] : crates)
    EXPECT_EQ(manifest_declares_dependency(cargo.path(), "cargo", name), declared) << name;

  // As Rust code names crates: case and "-" against "_" are folded.
  EXPECT_TRUE(cargo_manifest_declares(manifest, "Serde-Json", CrateNameMatch::AsRustCode));
  // Folding reaches the table header too: [DEPENDENCIES] counts for this match and, in the next
  // line, not for the exact one.
  EXPECT_TRUE(cargo_manifest_declares("[DEPENDENCIES]\nserde = \"1\"\n", "serde", CrateNameMatch::AsRustCode));
  EXPECT_FALSE(cargo_manifest_declares("[DEPENDENCIES]\nserde = \"1\"\n", "serde", CrateNameMatch::Exact));
  // Folding the names does not widen the set of tables: the tokio key under [features] still does
  // not count.
  EXPECT_FALSE(cargo_manifest_declares(manifest, "tokio", CrateNameMatch::AsRustCode));
}

// A manifest that is a link to a file outside the workspace is not read.
TEST(DependencyChecks, ManifestLinkedOutsideTheWorkspaceIsRefused) {
  test::TempDir outside, cargo, npm;
  outside.write("Cargo.toml", "[dependencies]\nserde = \"1\"\n");
  outside.write("package.json", R"({"dependencies":{"left-pad":"1"}})");
  fs::create_symlink(outside / "Cargo.toml", cargo / "Cargo.toml");
  fs::create_symlink(outside / "package.json", npm / "package.json");
  // The counterpart to the next line: the same file declares serde when its own folder is the
  // workspace, so the false below comes from the link and not from the content.
  EXPECT_TRUE(manifest_declares_dependency(outside.path(), "cargo", "serde"));
  EXPECT_FALSE(manifest_declares_dependency(cargo.path(), "cargo", "serde"));
  EXPECT_TRUE(manifest_declares_dependency(outside.path(), "npm", "left-pad"));
  EXPECT_FALSE(manifest_declares_dependency(npm.path(), "npm", "left-pad"));

  // A link that stays inside the workspace is read.
  cargo.write("crate.toml", "[dependencies]\nserde = \"1\"\n");
  // The old link has to go first, as create_symlink fails when the name is taken. remove() deletes
  // the link itself and leaves its target in place.
  fs::remove(cargo / "Cargo.toml");
  // A relative target is resolved from the folder that holds the link, so this one leads to
  // crate.toml beside it.
  fs::create_symlink("crate.toml", cargo / "Cargo.toml");
  EXPECT_TRUE(manifest_declares_dependency(cargo.path(), "cargo", "serde"));
}

}  // namespace
}  // namespace mvd
