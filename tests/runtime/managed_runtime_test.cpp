// The managed runtime package: the strict manifest reader, the check of one
// folder (path rules, listed files, digests), the candidate folders, the
// verdict cache with its file stamps, and which executables are offered.
#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "support/dev_dependency.hpp"
#include "app/message_catalog.hpp"
#include "platform/known_folders.hpp"
#include "records/codec/codec.hpp"
#include "runtime/local_runtime_config.hpp"
#include "runtime/managed_runtime.hpp"
#include "runtime_fixture.hpp"
#include "support/runtime_package.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using managed_runtime::check_runtime_folder;
using managed_runtime::safe_relative_path;
using Kind = ManagedRuntimeVerdict::Kind;
using Package = test::RuntimePackage;

constexpr const char* kServer = "#!/bin/sh\nexit 0\n";
const std::string kBackendMissing = "Cette variante de runtime n’est pas dans le paquet MVD.";

class ManagedRuntime : public test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The variable could point to a storage configuration elsewhere. The candidate test below puts
    // its own in the data folder.
    env.unset("MVD_STORAGE_CONFIG");
  }
  // A valid package: a main executable for "cpu" and one library.
  Package package(const std::string& name = "pkg") {
    Package p(data / name);
    // The order counts: the executable becomes files[0] and the library files[1], and the rows
    // below edit them by index. The manifest is not on disk yet, so callers change p.manifest
    // first and write it afterwards.
    p.main_executable("bin/llama-server", kServer);
    p.companion("lib/libllama.so.0", "library bytes");
    return p;
  }
  static Kind check(const Package& p) { return check_runtime_folder(p.dir()).kind; }
  // Replaces a file in one step, as a package update would.
  static void replace(const fs::path& p, const std::string& content) {
    // The new content is written beside the file and renamed over it, so the path changes from the
    // old file to the new one with no half-written state between.
    test::write_file(p.string() + ".new", content);
    fs::rename(p.string() + ".new", p);
  }
};

// Gives a failed comparison readable words where the enumeration would print as a number.
const char* name_of(Kind k) {
  switch (k) {
    case Kind::Available: return "Available";
    case Kind::Invalid: return "Invalid";
    case Kind::Missing: return "Missing";
  }
  return "?";
}

TEST_F(ManagedRuntime, AValidPackageOffersItsCanonicalExecutable) {
  auto p = package();
  p.write_manifest();
  const auto v = check_runtime_folder(p.dir());
  EXPECT_EQ(v.kind, Kind::Available);
  // Canonical, because the verdict gives the resolved path of the file, not the text from the
  // manifest.
  EXPECT_EQ(v.executable, fs::canonical(p / "bin/llama-server"));
}

// Each row edits a valid package; the folder is then Available or Invalid.
struct Row {
  const char* what;
  // Runs on the package before its manifest is written, so it can change the manifest, the files
  // on disk or both.
  std::function<void(Package&)> edit;
  Kind expected;
};

TEST_F(ManagedRuntime, ManifestTable) {
  const std::string k32(32, 'a'), k33(33, 'a');
  // Gives the executable and its entry in the file list the same text, so that a row tests the
  // path rule and not a mismatch between the two. The file on disk stays bin/llama-server, which
  // the accepted spellings must lead to.
  const auto set_exe = [](const std::string& exe) {
    return [exe](Package& p) {
      p.manifest.executable = exe;
      p.manifest.files[0].path = exe;
    };
  };
  // The listing is compared as written: an executable with spaces around it is found when the
  // entry has them too, and is missing when the entry does not. A digest may be absent or blank
  // for a library, but not for the executable. Variants are treated more mildly than companions: a
  // variant that names a missing file leaves the package available, though a path that climbs out
  // still makes it invalid.
  const std::vector<Row> rows = {
      {"runtime id in upper case", [](Package& p) { p.manifest.runtime_id = "MVD-LOCAL-GGUF"; }, Kind::Invalid},
      {"runtime id with a space", [](Package& p) { p.manifest.runtime_id = "mvd-local-gguf "; }, Kind::Invalid},
      {"blank version", [](Package& p) { p.manifest.version = "   "; }, Kind::Invalid},
      {"any platform and architecture", [](Package& p) { p.manifest.platform = "plan9", p.manifest.architecture = "vax"; },
       Kind::Available},
      {"backend of 32 characters", [&](Package& p) { p.manifest.backend = k32, p.manifest.variants = {k32}; },
       Kind::Available},
      {"backend of 33 characters", [&](Package& p) { p.manifest.backend = k33, p.manifest.variants = {k33}; },
       Kind::Invalid},
      {"backend in upper case", [](Package& p) { p.manifest.backend = "CPU", p.manifest.variants = {"CPU"}; },
       Kind::Invalid},
      {"backend starting with a digit", [](Package& p) { p.manifest.backend = "9x", p.manifest.variants = {"9x"}; },
       Kind::Invalid},
      {"empty variants", [](Package& p) { p.manifest.variants.clear(); }, Kind::Invalid},
      {"variants without the backend", [](Package& p) { p.manifest.variants = {"nvidia"}; }, Kind::Invalid},
      // Safe executable rows: the listed entry carries the same text.
      {"bin/llama-server", set_exe("bin/llama-server"), Kind::Available},
      {"backslash separator", set_exe("bin\\llama-server"), Kind::Available},
      {"inner dot", set_exe("bin/./llama-server"), Kind::Available},
      {"double slash", set_exe("bin//llama-server"), Kind::Available},
      {"spaces around, listed with them", set_exe(" bin/llama-server "), Kind::Available},
      {"spaces around, listed without them",
       [](Package& p) { p.manifest.executable = " bin/llama-server "; }, Kind::Invalid},
      // Unsafe executable rows.
      {"leading dot", set_exe("./bin/llama-server"), Kind::Invalid},
      {"climbing", set_exe("bin/../bin/llama-server"), Kind::Invalid},
      {"drive letter", set_exe("C:bin/llama-server"), Kind::Invalid},
      {"leading slash", set_exe("/bin/llama-server"), Kind::Invalid},
      {"leading backslash", set_exe("\\bin\\llama-server"), Kind::Invalid},
      {"leading dash", set_exe("-x"), Kind::Invalid},
      {"component with a dash", set_exe("bin/-x"), Kind::Invalid},
      {"space inside", set_exe("bin/llama server"), Kind::Invalid},
      // Listed files and digests.
      {"unlisted licence file", [](Package& p) { p.add_file("LICENSE", "MIT"); }, Kind::Invalid},
      {"upper-case digest", [](Package& p) {
         // The digest is compared without regard to case, so the same digits in capitals still
         // match.
         for (auto& c : *p.manifest.files[0].sha256) c = static_cast<char>(std::toupper(c));
       }, Kind::Available},
      {"digest of 63 digits", [](Package& p) { p.manifest.files[0].sha256->pop_back(); }, Kind::Invalid},
      {"wrong digest", [](Package& p) { p.manifest.files[1].sha256 = test::sha256_hex("other"); }, Kind::Invalid},
      {"library without a digest", [](Package& p) { p.manifest.files[1].sha256.reset(); }, Kind::Available},
      {"library with a blank digest", [](Package& p) { p.manifest.files[1].sha256 = "  "; }, Kind::Available},
      {"executable without a digest", [](Package& p) { p.manifest.files[0].sha256.reset(); }, Kind::Invalid},
      {"executable with a blank digest", [](Package& p) { p.manifest.files[0].sha256 = ""; }, Kind::Invalid},
      {"executable not listed", [](Package& p) { p.manifest.files.erase(p.manifest.files.begin()); }, Kind::Invalid},
      {"companion not listed", [](Package& p) { p.manifest.files.pop_back(); }, Kind::Invalid},
      {"no files", [](Package& p) { p.manifest.files.clear(); }, Kind::Invalid},
      {"listed folder", [](Package& p) {
         // The folder exists and is named both as companion and as file, without a digest, so the
         // one thing left to refuse is that it is not a regular file.
         fs::create_directories(p / "lib/plugins");
         p.manifest.companions.push_back("lib/plugins");
         p.manifest.files.push_back({"lib/plugins", std::nullopt});
       }, Kind::Invalid},
      {"listed missing file", [](Package& p) {
         p.manifest.companions.push_back("lib/gone.so");
         p.manifest.files.push_back({"lib/gone.so", std::nullopt});
       }, Kind::Invalid},
      {"library linked from outside", [&](Package& p) {
         // The outside file has the very bytes of the library, so its digest fits and the row
         // fails for the place it resolves to.
         test::write_file(data / "outside.so", "library bytes");
         fs::remove(p / "lib/libllama.so.0");
         fs::create_symlink(data / "outside.so", p / "lib/libllama.so.0");
       }, Kind::Invalid},
      {"library linked inside", [](Package& p) {
         p.add_file("lib/real.so", "library bytes");
         // The link's target must be a named companion as well; the licence row above shows that
         // add_file alone leaves a package invalid.
         p.manifest.companions.push_back("lib/real.so");
         fs::remove(p / "lib/libllama.so.0");
         // The target is relative to the link's own folder, lib. It has the same bytes, so the
         // digest listed under the library's name still holds.
         fs::create_symlink("real.so", p / "lib/libllama.so.0");
       }, Kind::Available},
      {"variant climbing out", [](Package& p) { p.manifest.variant_executables["nvidia"] = "../nvidia/llama-server"; },
       Kind::Invalid},
      {"variant naming a missing file", [](Package& p) { p.manifest.variant_executables["nvidia"] = "bin/nvidia"; },
       Kind::Available},
  };
  // A folder of its own for each row, so one row's edits to the files cannot change the result of
  // another.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto p = package("row" + std::to_string(i));
    rows[i].edit(p);
    p.write_manifest();
    // One side is a std::string, so the names are compared by content and not as two pointers.
    EXPECT_EQ(name_of(check(p)), std::string(name_of(rows[i].expected))) << rows[i].what;
  }
}

TEST_F(ManagedRuntime, StrictManifestText) {
  auto p = package();
  // The replacements below search this text for exact fragments, so they rely on the compact form,
  // which has no spaces between keys and values.
  const std::string good = codec::to_compact(p.manifest);
  // Unknown keys are accepted at the top and inside a file entry, but a repeated key is refused at
  // either level of nesting shown here. Null is not taken for a list or a string, and the array
  // form is refused, unlike in the settings file. Dropping the first character with substr(1)
  // removes the opening brace, so that a new key can be put in front.
  const struct {
    const char* what;
    std::string text;
    Kind expected;
  } rows[] = {
      {"as written", good, Kind::Available},
      {"white space after it", good + " \n", Kind::Available},
      {"unknown keys", "{\"extra\":[1,{}]," + good.substr(1), Kind::Available},
      {"unknown key in a file entry",
       [&] {
         auto t = good;
         // One past the match is just behind the brace of the first file entry, where a new key
         // fits before "path".
         t.insert(t.find("{\"path\"") + 1, "\"size\":3,");
         return t;
       }(), Kind::Available},
      {"byte-order mark", "\xEF\xBB\xBF" + good, Kind::Invalid},
      {"duplicate key", "{\"backend\":\"cpu\"," + good.substr(1), Kind::Invalid},
      {"duplicate variant executable",
       [&] {
         auto t = good;
         // 24 is the length of the replaced text, the key with its quotes (21), the colon and the
         // empty braces, so the rest of the manifest stays intact.
         t.replace(t.find("\"variant_executables\":{}"), 24,
                   R"("variant_executables":{"nvidia":"bin/a","nvidia":"bin/b"})");
         return t;
       }(), Kind::Invalid},
      {"trailing text", good + " x", Kind::Invalid},
      {"not UTF-8", "{\"note\":\"\xff\"," + good.substr(1), Kind::Invalid},
      {"array form", "[]", Kind::Invalid},
      {"null variants",
       [&] {
         auto t = good;
         t.replace(t.find("\"variants\":[\"cpu\"]"), 18, "\"variants\":null");
         return t;
       }(), Kind::Invalid},
      {"null version",
       [&] {
         auto t = good;
         t.replace(t.find("\"version\":\"3.21.1\""), 18, "\"version\":null");
         return t;
       }(), Kind::Invalid},
      {"variant kind that is not a string",
       [&] {
         auto t = good;
         t.replace(t.find("\"variant_kinds\":{}"), 18, R"("variant_kinds":{"amd":1})");
         return t;
       }(), Kind::Invalid},
      {"missing executable",
       [&] {
         auto t = good;
         // 32 characters take the key, the value and the comma after them, so what remains is
         // still well-formed JSON and fails for the missing key alone.
         t.replace(t.find("\"executable\":\"bin/llama-server\","), 32, "");
         return t;
       }(), Kind::Invalid},
  };
  for (const auto& row : rows) {
    // The files on disk stay the same through the loop, so a verdict can change through the
    // manifest text alone.
    p.write_manifest_text(row.text);
    EXPECT_EQ(name_of(check(p)), std::string(name_of(row.expected))) << row.what << ": " << row.text;
  }
}

TEST(ManagedRuntimePaths, SafeRelativePathsAreJoinedWithSlashes) {
  // Accepted paths come back normalised: white space at the ends is trimmed, the no-break space
  // included, backslashes become slashes, and inner dots, doubled slashes and a slash at the end
  // disappear. A leading dot, "..", a part that begins with a dash, a line break and the
  // characters | ? and the quote are refused, as is a path with nothing left in it.
  const struct {
    const char* text;
    std::optional<std::string> safe;
  } rows[] = {
      {"bin/llama-server", "bin/llama-server"},
      {"bin\\llama-server", "bin/llama-server"},
      {"bin/./llama-server", "bin/llama-server"},
      {"bin//llama-server/", "bin/llama-server"},
      {" \tbin/x\u00a0", "bin/x"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"./x", std::nullopt},
      {"a/..", std::nullopt},
      {"a/-b", std::nullopt},
      {"a\nb", std::nullopt},
      {"a|b", std::nullopt},
      {"a?b", std::nullopt},
      {"a\"b", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(safe_relative_path(row.text), row.safe) << row.text;
  // The length of 3 keeps the zero byte in the view; a plain literal would end before it and read
  // as "a".
  EXPECT_EQ(safe_relative_path(std::string_view("a\0b", 3)), std::nullopt);
}

TEST(ManagedRuntimePaths, RuntimeKeys) {
  // A key begins with a lower-case letter, followed by lower-case letters, digits, dashes or
  // underscores. It is not trimmed: " cpu" fails.
  for (const char* k : {"cpu", "nvidia", "amd", "a", "a-b_9"}) EXPECT_TRUE(managed_runtime::valid_runtime_key(k)) << k;
  for (const char* k : {"", "CPU", "9a", "_a", "a b", " cpu", "é"}) EXPECT_FALSE(managed_runtime::valid_runtime_key(k)) << k;
  // 32 characters is the longest key; one more is refused.
  EXPECT_TRUE(managed_runtime::valid_runtime_key(std::string(32, 'z')));
  EXPECT_FALSE(managed_runtime::valid_runtime_key(std::string(33, 'z')));
}

TEST_F(ManagedRuntime, ResolvesFilesOnlyInsideTheFolder) {
  auto p = package();
  test::write_file(data / "outside", "x");
  // The target exists, so the refusal of "out" below comes from where it lies and not from a
  // dangling link.
  fs::create_symlink(data / "outside", p / "out");
  fs::create_symlink("bin/llama-server", p / "in");
  using managed_runtime::resolve_runtime_file;
  EXPECT_EQ(resolve_runtime_file(p.dir(), "bin\\llama-server"), fs::canonical(p / "bin/llama-server"));
  // A link that stays inside is followed, and the answer is the file it leads to, not the link.
  EXPECT_EQ(resolve_runtime_file(p.dir(), "in"), fs::canonical(p / "bin/llama-server"));
  EXPECT_EQ(resolve_runtime_file(p.dir(), "out"), std::nullopt);
  EXPECT_EQ(resolve_runtime_file(p.dir(), "bin"), std::nullopt) << "a folder";
  // A path with ".." is refused even when it would end inside the folder.
  EXPECT_EQ(resolve_runtime_file(p.dir(), "bin/../bin/llama-server"), std::nullopt);
  EXPECT_EQ(resolve_runtime_file(p.dir(), "bin/none"), std::nullopt);
  // A sibling whose name begins with the folder's is not inside it.
  test::write_file(data / "pkg2", "x");
  // Compared as plain text, the path of pkg2 starts with that of pkg, so the check has to respect
  // whole path components.
  fs::create_symlink("../pkg2", p / "sibling");
  EXPECT_EQ(resolve_runtime_file(p.dir(), "sibling"), std::nullopt);
}

// --- candidates and verdicts ---------------------------------------------

TEST_F(ManagedRuntime, CandidateFolders) {
  const auto exe = platform::executable_dir();
  ASSERT_TRUE(exe);
  // The default candidates in their search order, which matters because the first folder with a
  // manifest decides.
  const std::vector<fs::path> beside{*exe / "Runtime Local MVD", *exe / "resources" / "mvd-local-gguf",
                                     *exe / "mvd-local-gguf"};
  env.set("MVD_MANAGED_RUNTIME_DIR", " \t ");
  EXPECT_EQ(managed_runtime_search_dirs(), beside) << "an override of spaces is ignored";
  env.set("MVD_MANAGED_RUNTIME_DIR", "  " + (data / "rt").string() + " ");
  // An override is trimmed and replaces the whole list; the folders beside the program are not
  // added after it.
  EXPECT_EQ(managed_runtime_search_dirs(), std::vector<fs::path>{data / "rt"});

  // The storage configuration's runtime root comes first, unless overridden.
  data.write("storage-locations.json", R"({"schema":1,"model_preferred":"/m","runtime_root":"/srv/runtime"})");
  EXPECT_EQ(managed_runtime_search_dirs(), std::vector<fs::path>{data / "rt"});
  env.unset("MVD_MANAGED_RUNTIME_DIR");
  auto with_root = beside;
  // The root is put in front of the three defaults and does not replace them, unlike the override.
  with_root.insert(with_root.begin(), "/srv/runtime");
  EXPECT_EQ(managed_runtime_search_dirs(), with_root);
  // The same settings without the schema number make the file unusable, so its runtime root is
  // dropped with the rest.
  data.write("storage-locations.json", R"({"model_preferred":"/m","runtime_root":"/srv/runtime"})");
  EXPECT_EQ(managed_runtime_search_dirs(), beside) << "an unusable file counts as the defaults";
}

TEST_F(ManagedRuntime, AnOverrideWithoutAManifestReadsMissing) {
  fs::create_directories(data / "empty");
  // The folder exists and is empty. That is missing, not invalid: there is no manifest to find
  // fault with.
  const std::vector<fs::path> dirs{data / "empty"};
  EXPECT_EQ(validate_managed_runtime(dirs), ManagedRuntimeVerdict::missing());
  EXPECT_EQ(managed_runtime_status(dirs), "missing");
  EXPECT_TRUE(managed_runtime_available_backends(dirs).empty());
  EXPECT_EQ(managed_runtime_executable_for_backend(dirs, "cpu").message(), kBackendMissing);
}

TEST_F(ManagedRuntime, ABrokenFirstCandidateHidesAGoodSecondOne) {
  fs::create_directories(data / "broken");
  // The text is cut off after the brace, so the manifest is there but cannot be read.
  data.write("broken/runtime-manifest.json", "{");
  auto good = package("good");
  good.write_manifest();
  const std::vector<fs::path> dirs{data / "broken", good.dir()};
  // Must be asked before the validation on the next line. Until a verdict is kept, the status goes
  // by the presence of a manifest; afterwards it repeats the verdict.
  EXPECT_EQ(managed_runtime_status(dirs), "available") << "before any validation, a manifest reads available";
  EXPECT_EQ(validate_managed_runtime(dirs).kind, Kind::Invalid);
  EXPECT_EQ(managed_runtime_status(dirs), "invalid");
  EXPECT_TRUE(managed_runtime_available_backends(dirs).empty());
  EXPECT_EQ(managed_runtime_executable_for_backend(dirs, "cpu").message(), kBackendMissing)
      << "no executable comes from a later candidate";
}

TEST_F(ManagedRuntime, BackendsFollowTheDigestedVariants) {
  const auto backends = [&](const Package& p) { return managed_runtime_available_backends({p.dir()}); };
  using Names = std::vector<std::string>;

  auto present = package("present");
  present.variant("nvidia", "bin/nvidia/llama-server", kServer);
  // The nvidia variant has both an executable and a kind, amd just a kind. So amd is not offered
  // as a backend, yet its kind can still be looked up. The cpu backend has no kind and gives an
  // empty text.
  present.manifest.variant_kinds = {{"nvidia", "cuda"}, {"amd", "vulkan"}};
  present.write_manifest();
  EXPECT_EQ(backends(present), (Names{"cpu", "nvidia"}));
  EXPECT_EQ(managed_runtime_executable_for_backend({present.dir()}, "nvidia").value(),
            fs::canonical(present / "bin/nvidia/llama-server"));
  EXPECT_EQ(managed_runtime_variant_for_backend({present.dir()}, "amd"), "vulkan");
  EXPECT_EQ(managed_runtime_variant_for_backend({present.dir()}, "nvidia"), "cuda");
  EXPECT_EQ(managed_runtime_variant_for_backend({present.dir()}, "cpu"), "");

  auto absent = package("absent");
  // Named in the manifest, but the file is not there: the variant is left out and the main backend
  // is still offered.
  absent.manifest.variant_executables["nvidia"] = "bin/nvidia/llama-server";
  absent.write_manifest();
  EXPECT_EQ(backends(absent), (Names{"cpu"}));

  // Present but not listed, or listed without a digest: not offered.
  auto unlisted = package("unlisted");
  unlisted.variant("nvidia", "bin/nvidia/llama-server", kServer);
  // The last entry is the one that variant has just added, so the file stays on disk without being
  // listed.
  unlisted.manifest.files.pop_back();
  unlisted.write_manifest();
  // The package as a whole stays valid; an unlisted variant costs that variant alone, where an
  // unlisted companion would spoil the package.
  EXPECT_EQ(validate_managed_runtime({unlisted.dir()}).kind, Kind::Available);
  EXPECT_EQ(backends(unlisted), (Names{"cpu"}));
  EXPECT_EQ(managed_runtime_executable_for_backend({unlisted.dir()}, "nvidia").message(), kBackendMissing);
  auto undigested = package("undigested");
  undigested.variant("amd", "bin/amd/llama-server", kServer);
  // A blank digest counts as none. A library may go without, but a variant executable is then not
  // offered.
  undigested.manifest.files.back().sha256 = " ";
  undigested.write_manifest();
  EXPECT_EQ(backends(undigested), (Names{"cpu"}));
  EXPECT_FALSE(managed_runtime_executable_for_backend({undigested.dir()}, "amd").ok());

  // A "cpu" variant comes before the main executable of the "cpu" backend.
  auto cpu_variant = package("cpu-variant");
  // Both the variant and the main executable could serve "cpu" here, and the look-up has to pick
  // the variant.
  cpu_variant.variant("cpu", "bin/cpu/llama-server", kServer);
  cpu_variant.write_manifest();
  EXPECT_EQ(managed_runtime_executable_for_backend({cpu_variant.dir()}, "cpu").value(),
            fs::canonical(cpu_variant / "bin/cpu/llama-server"));

  // Keys beyond the three names are never reported.
  auto other = package("other");
  // "metal" has the form of a valid key and its file is present, listed and digested, so its name
  // alone keeps it out of the list.
  other.variant("metal", "bin/metal/llama-server", kServer);
  other.write_manifest();
  EXPECT_EQ(backends(other), (Names{"cpu"}));

  // Several backends from one look answer what each look-up alone answers.
  const Names asked{"cpu", "nvidia", "amd", "metal", "CPU", ""};
  for (const Package* p : {&present, &absent, &unlisted, &undigested, &cpu_variant, &other}) {
    const auto all = managed_runtime_executables({p->dir()}, asked);
    for (const auto& backend : asked) {
      const auto one = managed_runtime_executable_for_backend({p->dir()}, backend);
      const auto found = all.find(backend);
      // An assertion, since the next line reads the found entry: when the single look-up succeeds,
      // the map must hold that backend.
      ASSERT_EQ(found != all.end(), one.ok()) << p->dir() << " " << backend;
      if (one.ok()) EXPECT_EQ(found->second, one.value()) << p->dir() << " " << backend;
    }
  }
  EXPECT_TRUE(managed_runtime_executables({data / "nothing"}, asked).empty());
}

TEST_F(ManagedRuntime, AnUpperCaseBackendFailsWithoutAnyRead) {
  fs::create_directories(data / "broken");
  data.write("broken/runtime-manifest.json", "{");
  const std::vector<fs::path> dirs{data / "broken"};
  // "CPU" breaks the key rule and is refused before the folder is looked at. The status still
  // reads "available" afterwards, which it would not with a verdict kept for this broken manifest.
  // The lower-case name that follows does cause the validation.
  EXPECT_EQ(managed_runtime_executable_for_backend(dirs, "CPU").message(), kBackendMissing);
  EXPECT_EQ(managed_runtime_status(dirs), "available") << "no validation ran";
  EXPECT_EQ(managed_runtime_executable_for_backend(dirs, "cpu").message(), kBackendMissing);
  EXPECT_EQ(managed_runtime_status(dirs), "invalid");
}

TEST_F(ManagedRuntime, NoExecutableComesFromALaterCandidate) {
  auto first = package("first");
  first.write_manifest();
  auto second = package("second");
  // The second package is valid and has what the first lacks, so a refusal for nvidia shows that
  // the search stops at the first folder.
  second.variant("nvidia", "bin/nvidia/llama-server", kServer);
  second.write_manifest();
  const std::vector<fs::path> dirs{first.dir(), second.dir()};
  EXPECT_EQ(managed_runtime_executable_for_backend(dirs, "cpu").value(), fs::canonical(first / "bin/llama-server"));
  EXPECT_EQ(managed_runtime_executable_for_backend(dirs, "nvidia").message(), kBackendMissing);
  EXPECT_EQ(managed_runtime_available_backends(dirs), std::vector<std::string>{"cpu"});
}

TEST_F(ManagedRuntime, ASwappedExecutableIsSeenAndSoIsItsRepair) {
  auto p = package();
  p.write_manifest();
  const std::vector<fs::path> dirs{p.dir()};
  // Reads the status through the settings side, with the folder taken from the override below.
  // Both ways lead to the same package, so they have to agree on its verdict.
  const auto local_status = [] { return local_runtime_status_of({}).component; };
  env.set("MVD_MANAGED_RUNTIME_DIR", p.dir().string());
  // Leaves a verdict behind for the swap to outdate; without it the status would go by the
  // manifest's presence alone.
  ASSERT_EQ(validate_managed_runtime(dirs).kind, Kind::Available);
  EXPECT_EQ(local_status(), "available");

  // The manifest keeps the digest of the old content, so the swapped executable no longer matches
  // it.
  replace(p / "bin/llama-server", "#!/bin/sh\necho swapped\n");
  EXPECT_EQ(local_status(), "invalid") << "the status reads the changed stamps too";
  EXPECT_EQ(validate_managed_runtime(dirs).kind, Kind::Invalid);
  EXPECT_FALSE(managed_runtime_executable_for_backend(dirs, "cpu").ok());

  // The original bytes match the listed digest again. The file is a new one with new stamps, so
  // the invalid verdict is not kept and the package is checked afresh.
  replace(p / "bin/llama-server", kServer);
  EXPECT_EQ(validate_managed_runtime(dirs).kind, Kind::Available);
  EXPECT_EQ(local_status(), "available");

  // A library changed in place, same size: its times move all the same
  // (past the file system's clock tick).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both texts have 13 characters and the file is not replaced, so size and identity stay the same
  // and the times are what gives the change away.
  test::write_file(p / "lib/libllama.so.0", "library BYTES");
  EXPECT_EQ(validate_managed_runtime(dirs).kind, Kind::Invalid);
  // A manifest repaired after an unreadable one.
  p.write_manifest_text("{");
  EXPECT_EQ(validate_managed_runtime(dirs).kind, Kind::Invalid);
  // Adding the file under its old name renews the listed digest for the changed bytes. Without
  // this the rewritten manifest would still carry the old digest and the package would stay
  // invalid.
  p.add_file("lib/libllama.so.0", "library BYTES");
  p.write_manifest();
  EXPECT_EQ(validate_managed_runtime(dirs).kind, Kind::Available);
}

TEST_F(ManagedRuntime, ADevPackageBesideTheProgramIsAvailable) {
  // The package that the build lays out, checked as it stands: this test writes nothing into it.
  const fs::path dev = fs::path(MVD_BUILD_DIR) / "src" / "mvd-local-gguf";
  if (!fs::exists(dev / "runtime-manifest.json")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "no package at " << dev << " (./dev lays it out)";
  const auto v = check_runtime_folder(dev);
  ASSERT_EQ(v.kind, Kind::Available);
  EXPECT_EQ(v.executable.filename(), "llama-server");
  EXPECT_EQ(managed_runtime_available_backends({dev}), std::vector<std::string>{"cpu"});
  // Read directly as well, because the verdict gives the resolved executable but not the
  // manifest's own text or its companions.
  const auto m = managed_runtime::read_runtime_manifest(dev);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->executable, "bin/llama-server");
  EXPECT_FALSE(m->companions.empty());
}

}  // namespace
}  // namespace mvd
