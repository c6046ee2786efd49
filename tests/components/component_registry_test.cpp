// The machine-local component registry on real files: path resolution in
// POSIX form (links resolved), the file's reading rules and exact written
// bytes, a failed save that keeps the old file, the location, and the
// `ProcessLaunchSpec` and usable-guardrail checks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/data_dir_layout.hpp"
#include "components/component_registry.hpp"
#include "components/launch_spec.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace components;
namespace fs = std::filesystem;
using K = RegistryError::Kind;

// Each row fills either `want` or `error`, and the loop dereferences `error` wherever `want` is
// unset, so a new row must set one of the two. The table is lexical: it creates no folder and
// relies on none being there.
TEST(RegistryPaths, LexicalTable) {
  struct Case {
    std::string root, path;
    std::optional<std::string> want;
    std::optional<K> error;
  };
  const std::string r = "/data/Mirvalde/components";
  // The expected kind depends on how a path leaves the root. A `..` that climbs out gives
  // ParentEscape, as in the root followed by `/../registry.json`, while a path that simply lies
  // elsewhere gives OutsideAllowedRoot. The root plus `X` is refused because whole segments are
  // compared, not a string prefix, and the root itself is refused because the path must lie
  // strictly inside. Case counts, so `Components` is another folder. `sub/..` cancels out within
  // the root and is accepted.
  const std::vector<Case> cases = {
      {r, r + "/registry.json", r + "/registry.json", {}},
      {r + "/", "  " + r + "//registry.json ", r + "/registry.json", {}},
      {r, r + "/./sub/../registry.json", r + "/registry.json", {}},
      {r, r + "/../registry.json", {}, K::ParentEscape},
      {r, "/elsewhere/registry.json", {}, K::OutsideAllowedRoot},
      {r, r, {}, K::OutsideAllowedRoot},
      {r, r + "X/registry.json", {}, K::OutsideAllowedRoot},
      {r, "/data/Mirvalde/Components/registry.json", {}, K::OutsideAllowedRoot},
      {r, "registry.json", {}, K::RegistryPathNotAbsolute},
      {r, "C:\\registry.json", {}, K::RegistryPathNotAbsolute},
      {r, " \t", {}, K::RegistryPathRequired},
      {"/..", r + "/registry.json", {}, K::ParentEscape},
      {r, "/../../registry.json", {}, K::ParentEscape},
      {"", r + "/registry.json", {}, K::AllowedRootRequired},
      {"components", r + "/registry.json", {}, K::AllowedRootNotAbsolute},
  };
  for (const auto& c : cases) {
    const auto got = resolve_registry_path(c.root, c.path);
    if (c.want) {
      // gtest evaluates the streamed operands only when the assertion fails, so `got.error` is
      // dereferenced only where there is an error.
      ASSERT_TRUE(got) << c.path << ": " << got.error->display();
      EXPECT_EQ(*got.value, *c.want);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error->kind, *c.error) << c.path;
    }
  }
  // Trailing slashes are dropped from a root, as the second row shows, but the lone `/` has to
  // survive that.
  EXPECT_EQ(normalize_absolute_path("/", PathRole::Root).value, "/");
  EXPECT_FALSE(is_strictly_inside("/a", "/"));
}

TEST(RegistryPaths, LinksAreResolved) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "components");
  fs::create_directories(tmp.path() / "outside");
  const std::string root = (tmp.path() / "components").string();
  test::write_file(tmp.path() / "outside" / "registry.json", R"({"installations":[]})");
  // By its name this entry lies inside the root, so the lexical check alone would let it pass;
  // only following the link shows that the target is outside.
  fs::create_symlink(tmp.path() / "outside" / "registry.json", tmp.path() / "components" / "registry.json");
  auto got = resolve_registry_path(root, root + "/registry.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error->kind, K::OutsideAllowedRoot);
  // The target holds a well-formed store, so the refusal comes from the path and not from the
  // content: the load runs the same path check before it accepts anything.
  EXPECT_EQ(load_registry_store(root, root + "/registry.json").error->kind, K::OutsideAllowedRoot);
  // A folder inside that links out: the parent is resolved for a new file.
  fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "components" / "sub");
  // `new.json` does not exist and has no canonical form of its own, so its folder is followed
  // instead: `components/sub` leads to `outside`.
  EXPECT_EQ(resolve_registry_path(root, root + "/sub/new.json").error->kind, K::OutsideAllowedRoot);
  // A root reached through a link is compared by its canonical form.
  fs::create_directory_symlink(tmp.path() / "components", tmp.path() / "alias");
  // The link to `outside` has to go first, or the path through the alias would be refused for that
  // link and say nothing about the root. Afterwards `registry.json` is a new file whose folder and
  // root both resolve to `components`.
  fs::remove(tmp.path() / "components" / "registry.json");
  const std::string alias = (tmp.path() / "alias").string();
  got = resolve_registry_path(alias, alias + "/registry.json");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.value, alias + "/registry.json") << "the normalised path, not the canonical one";
  // A root that does not exist: only the lexical check.
  EXPECT_TRUE(resolve_registry_path((tmp.path() / "nowhere").string(), (tmp.path() / "nowhere/registry.json").string()));
}

// Each test gets an empty `components` folder of its own. `root` and `path` are plain strings
// because the registry functions take them in that form.
class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (tmp.path() / "components").string();
    fs::create_directories(root);
    path = root + "/registry.json";
  }
  // Replaces the file's text and reads it back through the real load, so one test can try many
  // texts in turn without leftovers from the one before.
  RegistryResult<MachineLocalComponentStore> load(const std::string& text) {
    test::write_file(path, text);
    return load_registry_store(root, path);
  }
  test::TempDir tmp;
  std::string root, path;
};

// Seven members and deliberately no closing brace: a test appends further members, such as
// `,"launch":null`, and must close the object itself.
const std::string kEntry =
    R"({"component_type":"guardrail","component_id":"g","component_version":"1","resolved_location":"/opt/g",)"
    R"("resolved_entrypoint":"/opt/g/run","trust":"user_installed","installation_status":"installed")";

TEST_F(RegistryFile, ReadingRules) {
  EXPECT_TRUE(load(R"({"installations":[]})").value->installations.empty());
  struct Case {
    std::string text;
    std::optional<K> error;
    std::string mentions;
  };
  // The rows fix what a reader tolerates. An absent or null `launch` passes and so do unknown
  // members at either level, but a missing `trust`, a repeated `component_id` or a null `args`
  // does not. Objects may also be written as arrays in field order, with `launch` as an optional
  // eighth item, so `[[]]` is a store with no installations. A byte that is not UTF-8 is
  // ReadFailed, while malformed JSON is InvalidStore. The `substr` cuts the 11 characters of
  // `"installed"`, quotes included, to put `"Installed"` in their place: the status names are case
  // sensitive.
  const std::vector<Case> cases = {
      {"", K::InvalidStore, ""},
      {R"({"installations":[]} x)", K::InvalidStore, ""},
      {"{\"installations\":[]}\xff", K::ReadFailed, ""},
      {R"({"installations":[)" + kEntry + "}]}", std::nullopt, ""},
      {R"({"installations":[)" + kEntry + R"(,"launch":null}]})", std::nullopt, ""},
      {R"({"installations":[)" + kEntry + R"(,"notes":{"a":[1]}}],"extra":1})", std::nullopt, ""},
      {R"({"installations":[{"component_type":"guardrail","component_id":"g","component_version":"1",)"
       R"("resolved_location":"/opt/g","resolved_entrypoint":"/opt/g/run","installation_status":"installed"}]})",
       K::InvalidStore, "trust"},
      {R"({"installations":[)" + kEntry.substr(0, kEntry.size() - 11) + R"("Installed"}]})", K::InvalidStore, "Installed"},
      {R"({"installations":[)" + kEntry + R"(,"component_id":"h"}]})", K::InvalidStore, "component_id"},
      {R"({"installations":[["guardrail","g","1","/opt/g","/opt/g/run","builtin","missing"]]})", std::nullopt, ""},
      {R"({"installations":[["guardrail","g","1","/opt/g","/opt/g/run","builtin","missing",["/p",["a"],"/w"]]]})",
       std::nullopt, ""},
      {R"({"installations":[)" + kEntry + R"(,"launch":{"program":"/p","args":null,"working_dir":"/w"}}]})",
       K::InvalidStore, ""},
      {R"([[]])", std::nullopt, ""},
  };
  // An accepted text is checked only for having loaded; the values read from the array form are
  // checked after the loop.
  for (const auto& c : cases) {
    const auto got = load(c.text);
    if (!c.error) {
      EXPECT_TRUE(got) << c.text << ": " << (got.error ? got.error->display() : "");
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error->kind, *c.error) << c.text << ": " << got.error->display();
    EXPECT_NE(got.error->text.find(c.mentions), std::string::npos) << got.error->text;
  }
  const auto arrays = load(R"({"installations":[["guardrail","g","1","/opt/g","/opt/g/run","builtin","missing",["/p",["a"],"/w"]]]})");
  ASSERT_TRUE(arrays);
  // The inner array maps by position: `/p` is the program, `["a"]` the arguments and `/w` the
  // working folder.
  EXPECT_EQ(arrays.value->installations.front().launch, (ProcessLaunchSpec{"/p", {"a"}, "/w"}));
  EXPECT_EQ(arrays.value->installations.front().installation_status, InstallationStatus::Missing);
}

TEST_F(RegistryFile, ExactBytesAndUnknownKeysDropped) {
  // The save returns an error or nothing, so ASSERT_FALSE here means that it succeeded.
  ASSERT_FALSE(save_registry_store({}, root, path));
  // An empty list stays on one line, and the file ends at the closing brace without a line end.
  EXPECT_EQ(test::read_file(path), "{\n  \"installations\": []\n}");
  ASSERT_TRUE(load(R"({"installations":[)" + kEntry + R"(,"notes":"x"},)" +
                   R"({"component_type":"agent","component_id":"é","component_version":"v","resolved_location":"C:\\T",)"
                   R"("resolved_entrypoint":"","trust":"builtin","installation_status":"misconfigured",)"
                   R"("launch":{"program":"/p","args":["a b",""],"working_dir":"/w"}}]})"));
  const auto store = load_registry_store(root, path);
  ASSERT_TRUE(store);
  ASSERT_FALSE(save_registry_store(store.value->installations, root, path));
  EXPECT_EQ(test::read_file(path),
            "{\n  \"installations\": [\n    {\n      \"component_type\": \"guardrail\",\n      \"component_id\": \"g\",\n"
            "      \"component_version\": \"1\",\n      \"resolved_location\": \"/opt/g\",\n"
            "      \"resolved_entrypoint\": \"/opt/g/run\",\n      \"trust\": \"user_installed\",\n"
            "      \"installation_status\": \"installed\",\n      \"launch\": null\n    },\n    {\n"
            "      \"component_type\": \"agent\",\n      \"component_id\": \"é\",\n      \"component_version\": \"v\",\n"
            "      \"resolved_location\": \"C:\\\\T\",\n      \"resolved_entrypoint\": \"\",\n      \"trust\": \"builtin\",\n"
            "      \"installation_status\": \"misconfigured\",\n      \"launch\": {\n        \"program\": \"/p\",\n"
            "        \"args\": [\n          \"a b\",\n          \"\"\n        ],\n        \"working_dir\": \"/w\"\n      }\n"
            "    }\n  ]\n}");
  // Reading the written file gives equal entries, so the save loses nothing that the store itself
  // holds.
  EXPECT_EQ(load_registry_store(root, path).value->installations, store.value->installations);
  // The save does not create the folder it writes into; a missing parent is an error of its own
  // kind.
  EXPECT_EQ(save_registry_store({}, root, root + "/missing/registry.json")->kind, K::ParentMissing);
}

// A save that cannot be written completely leaves the old file whole.
TEST_F(RegistryFile, FailedSaveKeepsTheOldFile) {
  const std::string old = R"({"installations":[)" + kEntry + "}]}";
  test::write_file(path, old);
  // Two hundred copies of a valid entry make a text far longer than the 64 bytes the child may
  // write, so the save is bound to run out partway.
  std::vector<InstalledComponent> big(200, load_registry_store(root, path).value->installations.front());
  // The size limit and the ignored signal belong to the whole process. Set in a child, they end
  // with it and leave the other tests in this binary alone.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // By default, passing the limit raises SIGXFSZ, which ends the process. With the signal
    // ignored, the write fails with EFBIG instead and the save gets the chance to report it.
    rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code is the child's only report to the parent. `_exit` leaves at once, without exit
    // handlers and without flushing the stdio buffers copied by the fork.
    const auto error = save_registry_store(big, root, path);
    ::_exit(error && error->kind == K::WriteFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Fails if a signal ended the child, in which case there would be no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported WriteFailed";
  EXPECT_EQ(test::read_file(path), old);
  // The folder may hold nothing but the registry, so a save that fails must also clear away
  // whatever partial file it made beside it.
  for (const auto& e : fs::directory_iterator(root)) EXPECT_EQ(e.path().filename(), "registry.json");
}

TEST(RegistryErrors, DisplayForms) {
  EXPECT_EQ((RegistryError{K::ParentEscape, {}}).display(), "ParentEscape");
  // With a text, the kind is followed by the text in quotes, and the quote, the backslash and the
  // line end inside it are each escaped. Without one, as above, the kind stands alone.
  EXPECT_EQ((RegistryError{K::ReadFailed, "No such \"file\"\\\n"}).display(), R"(ReadFailed("No such \"file\"\\\n"))");
}

TEST(RegistryLocation, FolderMadeUnderTheDataHome) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("LOCALAPPDATA", (tmp.path() / "lad").string());
  env.set("MVD_DATA_DIR", (tmp.path() / "data").string());
  const auto location = component_registry_location();
  ASSERT_TRUE(location.ok()) << location.message();
  // MVD_DATA_DIR is set as well, but its folder holds no installation yet, so the data home
  // decides.
  EXPECT_EQ(location->folder, (tmp.path() / "lad" / "Mirvalde" / "components").string());
  EXPECT_EQ(location->registry_path, location->folder + "/registry.json");
  EXPECT_TRUE(fs::is_directory(location->folder));
  // A registry file that is not there counts as an empty list, not as an error.
  EXPECT_TRUE(load_machine_local_registry().value().empty());
  EXPECT_FALSE(fs::exists(location->registry_path)) << "a load writes nothing";

  test::write_file(location->registry_path, "{");
  EXPECT_TRUE(load_machine_local_registry().message().starts_with(
      "Machine-local component registry is invalid: InvalidStore(\""));

  // A prepared installation keeps it in its own layout.
  const auto data = tmp.path() / "data";
  fs::create_directories(data);
  // With these two files present, the folder counts as prepared and the location moves there,
  // although LOCALAPPDATA is still set.
  test::write_file(data / "stockage.mvd.json", R"({"schema":1})");
  test::write_file(data / "stockage.mvd.ready.json", R"({"schema":1})");
  EXPECT_EQ(component_registry_location()->folder, installation_data_path(data, "components").string());

  // All three variables are removed before the location fails, and the message names LOCALAPPDATA
  // alone. MVD_DATA_DIR still points at the prepared folder, so that by itself is not enough.
  env.unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  EXPECT_EQ(component_registry_location().message(), "LOCALAPPDATA is unavailable");
}

TEST(LaunchSpecs, OnRealFilesAndLinks) {
  test::TempDir tmp;
  // The canonical folder keeps links in the temp path out of the specs, so the `link` row is the
  // one that goes through a link.
  const std::string dir = fs::canonical(tmp.path()).string();
  test::write_file(tmp.path() / "adapter", "#!/bin/sh\n");
  test::write_file(tmp.path() / "a...b", "x");
  test::write_file(tmp.path() / "a&b", "x");
  fs::create_directories(tmp.path() / "sub");
  fs::create_symlink(tmp.path() / "adapter", tmp.path() / "link");
  using R = LaunchSpecRejection;
  struct Case {
    ProcessLaunchSpec spec;
    std::optional<R> want;
  };
  const std::string p = dir + "/adapter";
  // Rows with two faults fix the order of the checks. `missing/../x|y` has a parent segment and a
  // pipe, yet reports LauncherMissing, so existence comes first. The argument `../a|b` reports
  // PathEscape, so segments are checked before shell characters, while `..|x` is a single segment
  // that is not `..` and falls to the shell check. `$`, `%`, `^`, quotes and brackets pass in an
  // argument; the pipe, the semicolon and the line end do not. A folder is no launcher, and a file
  // is no working folder.
  const std::vector<Case> cases = {
      {{p, {"--mode", "x y"}, dir}, std::nullopt},
      {{" " + p + " ", {}, " " + dir + " "}, std::nullopt},
      {{dir + "/link", {}, dir}, std::nullopt},
      {{dir + "/a...b", {}, dir}, std::nullopt},
      {{dir + "/missing/../x|y", {}, dir}, R::LauncherMissing},
      {{dir + "/sub", {}, dir}, R::LauncherMissing},
      {{"  ", {}, dir}, R::LauncherMissing},
      {{dir + "/sub/../adapter", {}, dir}, R::PathEscape},
      {{dir + "/a&b", {}, dir}, R::ShellRejected},
      {{p, {}, "sub"}, R::WorkingDirInvalid},
      {{p, {}, dir + "/sub/.."}, R::PathEscape},
      {{p, {}, ""}, R::WorkingDirInvalid},
      {{p, {}, p}, R::WorkingDirInvalid},
      {{p, {"a|b"}, dir}, R::ShellRejected},
      {{p, {"a;b"}, dir}, R::ShellRejected},
      {{p, {"a\nb"}, dir}, R::ShellRejected},
      {{p, {"../config.json"}, dir}, R::PathEscape},
      {{p, {"x\\..\\y"}, dir}, R::PathEscape},
      {{p, {"$HOME %x% ^(\"')"}, dir}, std::nullopt},
      {{p, {"../a|b"}, dir}, R::PathEscape},
      {{p, {"..|x"}, dir}, R::ShellRejected},
      {{p, {""}, dir}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_launch_spec(c.spec), c.want) << c.spec.program << " " << c.spec.working_dir;
  // Only a segment that is exactly `..` counts; `..x` and `x..` are ordinary names.
  EXPECT_FALSE(has_parent_segment("..x/x.."));
  // A backslash separates segments too, even on POSIX.
  EXPECT_TRUE(has_parent_segment("a\\.."));
}

TEST(UsableGuardrail, FirstEntryDecides) {
  // The helper takes the entrypoint before the location, but the component stores the location
  // first. Both are strings, so a swap would compile and only show up as the wrong refusal below.
  const auto entry = [](std::string id, ComponentType t, InstallationStatus s, std::string entry, std::string loc) {
    return InstalledComponent{t, std::move(id), "1", std::move(loc), std::move(entry), ComponentTrust::Builtin, s, {}};
  };
  using G = GuardrailLookupRefusal;
  const auto I = InstallationStatus::Installed;
  std::vector<InstalledComponent> list = {
      entry("a", ComponentType::Agent, I, "/x", "/l"),
      entry("g", ComponentType::Guardrail, InstallationStatus::Missing, "/x", "/l"),
      entry("g", ComponentType::Guardrail, I, "/x", "/l"),
      entry("sp", ComponentType::Guardrail, I, "   ", "/l"),
      entry("nl", ComponentType::Guardrail, I, "/x", " "),
      entry("both", ComponentType::Guardrail, I, "", ""),
      entry("ok", ComponentType::Guardrail, I, "/x", "/l"),
  };
  // The id is there and installed, but as an agent: the type has to match as well.
  EXPECT_EQ(std::get<G>(find_usable_installed_guardrail(list, "a")), G::NotInstalled);
  // The list holds a usable `g` after the missing one. The first match decides and the search does
  // not go on to the second.
  EXPECT_EQ(std::get<G>(find_usable_installed_guardrail(list, "g")), G::NotInstalled);
  // An entrypoint of blanks counts as absent.
  EXPECT_EQ(std::get<G>(find_usable_installed_guardrail(list, "sp")), G::EntrypointMissing);
  EXPECT_EQ(std::get<G>(find_usable_installed_guardrail(list, "nl")), G::LocationMissing);
  // When both are lacking, the entrypoint is reported, so it is checked before the location.
  EXPECT_EQ(std::get<G>(find_usable_installed_guardrail(list, "both")), G::EntrypointMissing);
  EXPECT_EQ(std::get<InstalledComponent>(find_usable_installed_guardrail(list, "ok")), list.back());
}

}  // namespace
}  // namespace mvd
