// Uninstalling one indexed model: its file and the partial download files
// that belong to it are removed, its index entry goes, and the folders the
// removal emptied are pruned up to (never including) its root. Every file is
// surveyed before the first removal, and every removal goes through the
// folder descriptor the guard opened, so neither a hostile index entry nor a
// link swapped in meanwhile leads a removal outside the root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::models {

inline constexpr std::string_view kDeleteBusy =
    "Arrêtez le téléchargement ou le déplacement en cours avant de désinstaller.";
inline constexpr std::string_view kDeleteAmbiguous = "Modèle absent ou emplacement ambigu : relancez le scan.";
inline constexpr std::string_view kDeleteShared =
    "Plusieurs entrées partagent ce fichier. Vérifiez le stockage avant de le supprimer.";

struct RemovalReport {
  std::vector<std::string> removed_files;
  std::uint64_t removed_bytes = 0;
  friend bool operator==(const RemovalReport&, const RemovalReport&) = default;
  static constexpr auto json_fields() {
    using S = RemovalReport;
    return codec::record<S>("RemovalReport", codec::field("removed_files", &S::removed_files),
                            codec::field("removed_bytes", &S::removed_bytes));
  }
};

// `id` byte for byte; `path`, when given, the entry's path as a listing gave it.
Result<RemovalReport> model_store_delete(std::string_view id, const std::optional<std::string>& path);

}  // namespace mvd::models
