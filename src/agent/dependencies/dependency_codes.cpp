/*
 * Turns dependency codes into French sentences and tool outcomes, and judges whether an npm
 * package can run in the project without a bundler. The outcome carries the sentence for display
 * and the raw code as its note, so codes that share a sentence stay distinguishable. The
 * architecture check looks for reasons to accept, from the project's manifest to the package's
 * metadata, and rejects only when none is found.
 */
#include "agent/dependencies/dependency_codes.hpp"

#include <utility>

#include "platform/ascii_text.hpp"
#include "records/json/pointer.hpp"

namespace mvd {
namespace {

namespace code = dependency_code;

constexpr std::string_view kSameAsUsed = "La dépendance installée n'est pas celle utilisée par le projet.";

// A code without an entry here gets kGeneralMessage, so a new code works without a sentence of its
// own.
constexpr std::pair<std::string_view, std::string_view> kMessages[] = {
    {code::kInstallFailed, "L'installation de la dépendance a échoué."},
    {code::kInstallTimedOut, "L'installation de la dépendance a dépassé le délai."},
    {code::kNetworkUnavailable, "Le registre des dépendances est injoignable."},
    {code::kPackageManagerMissing, "Le gestionnaire de paquets requis n'est pas installé."},
    {code::kNotFound, "Cette dépendance est introuvable dans le registre officiel."},
    {code::kSandboxOnly, "Les dépendances ne peuvent être modifiées que dans l'espace autorisé."},
    {code::kApprovalRequired, "Cette tâche souhaite modifier les dépendances du projet."},
    {code::kInstallScriptRequired, "Cette dépendance nécessite l'exécution d'un script d'installation."},
    {code::kUnused, "La dépendance installée n'est pas utilisée par le projet."},
    {code::kSourceMismatch, kSameAsUsed},
    {code::kVersionMismatch, kSameAsUsed},
    {code::kCdnSubstitutionRejected, kSameAsUsed},
    {code::kArchitectureIncompatible,
     "Ce projet ne peut pas utiliser cette dépendance sans un outil de construction supplémentaire."},
};
constexpr std::string_view kGeneralMessage = "La dépendance n'a pas pu être modifiée.";

// Tried in this order, each only as a quoted JSON key or text.
constexpr std::string_view kBundlers[] = {"\"vite\"", "\"webpack\"", "\"parcel\"", "\"rollup\"", "\"esbuild\""};

// The object test comes first, so metadata of another kind simply has no keys.
bool has_key(const json::Value& v, std::string_view key) { return v.is_object() && v.as_object().contains(key); }

}  // namespace

// The returned view points at static text and stays valid for the whole run.
std::string_view dependency_error_message(std::string_view c) {
  for (const auto& [known, sentence] : kMessages)
    if (known == c) return sentence;
  return kGeneralMessage;
}

DependencyToolOutcome dependency_rejection_outcome(std::string_view c) {
  DependencyToolOutcome o;
  o.status = "rejected";
  o.message = std::string(dependency_error_message(c));
  o.note = std::string(c);
  // Only these two codes end the task; other rejections leave stop_reason and ends_task at their
  // defaults.
  if (c == code::kInstallScriptRequired) {
    o.stop_reason = "dependency-script";
    o.ends_task = true;
  } else if (c == code::kArchitectureIncompatible) {
    o.stop_reason = std::string(code::kArchitectureIncompatible);
    o.ends_task = true;
  }
  return o;
}

DependencyCheck check_dependency_architecture(std::string_view ecosystem, std::string_view manifest,
                                              const json::Value& metadata) {
  if (ecosystem == "cargo") return std::nullopt;
  if (ecosystem != "npm") return code::kUnsupportedEcosystem;
  // The manifest is searched as text, not parsed, so a bundler's quoted name counts wherever it
  // appears. The quotes keep "vitest" from matching "vite".
  const std::string lowered = platform::ascii_lower(manifest);
  for (std::string_view bundler : kBundlers)
    if (lowered.find(bundler) != std::string::npos) return std::nullopt;
  // The presence of the key is enough; its value is not examined.
  if (has_key(metadata, "browser") || has_key(metadata, "module")) return std::nullopt;
  if (json::pointer(metadata, "/exports/browser") || json::pointer(metadata, "/exports/import")) return std::nullopt;
  if (main_export_is_browser_ready(metadata)) return std::nullopt;
  return code::kArchitectureIncompatible;
}

bool main_export_is_browser_ready(const json::Value& metadata) {
  // The pointer addresses the member of "exports" whose key is a single dot, the package's main
  // entry.
  const json::Value* main = json::pointer(metadata, "/exports/.");
  if (!main) return false;
  const std::string* entry = nullptr;
  if (main->is_string()) {
    entry = &main->as_string();
  } else {
    // The order matters: when both "default" and "import" hold a text, only "default" is judged,
    // even if it is then refused.
    for (std::string_view key : {"default", "browser", "import"}) {
      if (const std::string* text = main->get_string(key)) {
        entry = text;
        break;
      }
    }
  }
  if (!entry) return false;
  const std::string lowered = platform::ascii_lower(*entry);
  // "./dist/index.js" passes, while "./index.cjs" and "./dist-node/index.js" do not. Lower-casing
  // first makes "INDEX.CJS" fail too.
  return !lowered.ends_with(".cjs") && lowered.find("dist-node") == std::string::npos;
}

}  // namespace mvd
