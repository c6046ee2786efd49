// Dependency codes: the sentence table, rejected outcomes and the
// architecture check of npm packages.
#include "agent/dependencies/dependency_codes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records/json/parse.hpp"

namespace mvd {
namespace {

// Each test walks a table of inputs and wanted answers, and the loops use non-fatal checks so one
// bad row does not hide the others. The sentence test pins the user texts; the outcome test builds
// on it by comparing messages with dependency_error_message itself. The architecture test feeds
// its metadata column through this helper, which fails the test on unreadable text and returns a
// default json::Value so that the remaining rows still run.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

TEST(DependencyCodes, EachCodeHasItsSentenceAndEverythingElseTheGeneralOne) {
  const std::string general = "La dépendance n'a pas pu être modifiée.";
  // Three codes share this sentence, so a user cannot tell them apart by the text; only the code
  // does.
  const std::string same = "La dépendance installée n'est pas celle utilisée par le projet.";
  const std::pair<std::string, std::string> cases[] = {
      {"INSTALL_FAILED", "L'installation de la dépendance a échoué."},
      {"INSTALL_TIMED_OUT", "L'installation de la dépendance a dépassé le délai."},
      {"NETWORK_UNAVAILABLE", "Le registre des dépendances est injoignable."},
      {"PACKAGE_MANAGER_MISSING", "Le gestionnaire de paquets requis n'est pas installé."},
      {"DEPENDENCY_NOT_FOUND", "Cette dépendance est introuvable dans le registre officiel."},
      {"DEPENDENCY_SANDBOX_ONLY", "Les dépendances ne peuvent être modifiées que dans l'espace autorisé."},
      {"DEPENDENCY_APPROVAL_REQUIRED", "Cette tâche souhaite modifier les dépendances du projet."},
      {"DEPENDENCY_INSTALL_SCRIPT_REQUIRED", "Cette dépendance nécessite l'exécution d'un script d'installation."},
      {"DEPENDENCY_UNUSED", "La dépendance installée n'est pas utilisée par le projet."},
      {"DEPENDENCY_SOURCE_MISMATCH", same},
      {"DEPENDENCY_VERSION_MISMATCH", same},
      {"DEPENDENCY_CDN_SUBSTITUTION_REJECTED", same},
      {"DEPENDENCY_ARCHITECTURE_INCOMPATIBLE",
       "Ce projet ne peut pas utiliser cette dépendance sans un outil de construction supplémentaire."},
      {"", general},
      {"dependency_not_found", general},
      {" DEPENDENCY_NOT_FOUND", general},
      {"DEPENDENCY_NAME_VALIDATION", general},
      {"DEPENDENCY_OFFICIAL_REGISTRY_ONLY", general},
      {"workspace is required", general},
  };
  // The lookup is exact. A lower-case code, a leading space or an empty string all fall back to
  // the general sentence, and so do two names that merely look like codes of this family.
  for (const auto& [c, sentence] : cases) EXPECT_EQ(dependency_error_message(c), sentence) << "code " << c;
}

TEST(DependencyCodes, RejectedOutcomesEndTheTaskOnlyForScriptsAndArchitecture) {
  struct Case {
    std::string code, stop_reason;
    bool ends;
  };
  // The stop reason is not simply the code: the script case has its own word, while the
  // architecture case reuses its code. Codes that leave the task running have an empty stop
  // reason.
  const Case cases[] = {
      {"DEPENDENCY_INSTALL_SCRIPT_REQUIRED", "dependency-script", true},
      {"DEPENDENCY_ARCHITECTURE_INCOMPATIBLE", "DEPENDENCY_ARCHITECTURE_INCOMPATIBLE", true},
      {"DEPENDENCY_NOT_FOUND", "", false},
      {"dependency_install_script_required", "", false},
      {"Workspace inaccessible: No such file or directory", "", false},
  };
  for (const Case& c : cases) {
    const DependencyToolOutcome o = dependency_rejection_outcome(c.code);
    EXPECT_EQ(o.status, "rejected");
    EXPECT_EQ(o.message, dependency_error_message(c.code));
    // The note keeps the raw code, or the raw failure text when the input is no known code, while
    // the message holds only the sentence for the user.
    EXPECT_EQ(o.note, c.code);
    EXPECT_EQ(o.stop_reason, c.stop_reason) << c.code;
    EXPECT_EQ(o.ends_task, c.ends) << c.code;
    EXPECT_FALSE(o.change_set.has_value());
    EXPECT_EQ(o.bytes, 0u);
  }
}

TEST(DependencyArchitecture, BundlersEntriesAndMainExports) {
  // This manifest names no bundler, so in the rows that use it the package metadata alone decides.
  const std::string none = R"({"name":"app","dependencies":{}})";
  struct Case {
    std::string ecosystem, manifest, metadata;
    bool passes;
  };
  // For npm, a quoted bundler name in the manifest is enough to pass. Otherwise a module or
  // browser key counts by being there, even as false or null. Failing that, the "." export is
  // judged by its path: "./index.js" passes, while a .cjs ending or a dist-node folder fails in
  // any letter case.
  const Case cases[] = {
      {"cargo", "", "null", true},
      {"npm", R"({"devDependencies":{"Vite":"^5"}})", "null", true},
      {"npm", R"({"scripts":{"build":"webpack --mode production","b":"npx rollup -c"}})", "{}", false},  // bare words
      {"npm", R"({"scripts":{"build":"WEBPACK"}})", "{}", true},  // a quoted text value counts, in any case
      {"npm", R"({"devDependencies":{"esbuild":"1"}})", "{}", true},
      {"npm", none, R"({"module":false})", true},
      {"npm", none, R"({"browser":null})", true},
      {"npm", none, R"({"exports":{"browser":"./b.js"}})", true},
      {"npm", none, R"({"exports":{"import":{"x":1}}})", true},
      {"npm", none, R"({"exports":{".":"./index.js"}})", true},
      {"npm", none, R"({"exports":{".":"./index.CJS"}})", false},
      {"npm", none, R"({"exports":{".":{"default":"./dist-node/index.js"}}})", false},
      {"npm", none, R"({"exports":{".":{"require":"./a.cjs","browser":"./b.mjs"}}})", true},
      {"npm", none, R"({"exports":{".":{"default":1,"import":"./lib/Dist-Node/x.js"}}})", false},
      {"npm", none, R"({"exports":{".":{"require":"./a.js"}}})", false},
      {"npm", none, R"({"main":"index.js"})", false},
      {"npm", "", R"({"main":"index.js"})", false},  // no manifest: no bundler
  };
  for (const Case& c : cases) {
    // An empty result means the package is usable; a value is the code of the refusal.
    const DependencyCheck got = check_dependency_architecture(c.ecosystem, c.manifest, parsed(c.metadata));
    if (c.passes) EXPECT_FALSE(got.has_value()) << c.manifest << " / " << c.metadata;
    else EXPECT_EQ(got.value_or(""), "DEPENDENCY_ARCHITECTURE_INCOMPATIBLE") << c.manifest << " / " << c.metadata;
  }
  // Ecosystem names are case-sensitive, so "NPM" is unsupported although "npm" is accepted. The
  // pip call shows that a quoted bundler name does not rescue an unsupported ecosystem.
  EXPECT_EQ(check_dependency_architecture("NPM", "", json::Value()).value_or(""), "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
  EXPECT_EQ(check_dependency_architecture("pip", R"("vite")", json::Value()).value_or(""),
            "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
}

}  // namespace
}  // namespace mvd
