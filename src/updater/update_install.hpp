// The install of the update the last check left in PendingUpdate. On Linux
// the signed package is the new `mirvalde` executable itself: it replaces
// the running program's file in the folder it was unpacked to (the old one
// kept as "<name>.previous"), and the new version starts at the next launch.
// A program that the system's package manager owns is left to that manager.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "platform/result.hpp"
#include "updater/update_service.hpp"

namespace mvd::updater {

inline constexpr std::string_view kInstallBusy =
    "Installation bloquée : une tâche, un téléchargement ou un déplacement est encore actif.";
inline constexpr std::string_view kInstallAlreadyRunning = "Une installation est déjà en cours.";
inline constexpr std::string_view kNothingPending = "Aucune mise à jour en attente. Relancez la vérification.";
inline constexpr std::string_view kBadSignatureText = "Signature de mise à jour invalide";
inline constexpr std::string_view kOfferNotNewer = "La version proposée n'est pas plus récente.";
inline constexpr std::string_view kDownloadInterrupted = "Téléchargement de la mise à jour interrompu : ";
inline constexpr std::string_view kDownloadAnsweredStatus =
    "Téléchargement de la mise à jour impossible : le serveur a répondu ";
inline constexpr std::string_view kInstallImpossible = "Installation impossible : ";
inline constexpr std::string_view kNoProgramToReplace = "Installation impossible : aucun programme à remplacer.";
inline constexpr std::string_view kOwnedByPackageManager =
    "Mirvalde a été installé par le gestionnaire de paquets du système : installez la mise à jour avec lui.";
inline constexpr std::string_view kFolderNotWritable =
    "Le dossier de Mirvalde n’est pas modifiable : la mise à jour ne peut pas être installée.";
inline constexpr std::string_view kUnexpectedPackage = "Paquet de mise à jour inattendu pour cette machine.";

inline constexpr std::uint64_t kPackageBodyCap = 512ull * 1024 * 1024;
inline constexpr std::chrono::seconds kPackageReadTimeout{30};

// The form of the manifest's signature text, before anything is downloaded.
bool signature_text_ok(std::string_view text);

// The busy guard: tasks, local models in use or loaded, calibration,
// benchmark, model download and storage move, in that order.
Result<void> ensure_update_idle();

// The program file an install replaces. By default the running executable
// (canonical); tools and test hosts set their own, or none, resolved the same
// way (links on the way followed) before anything judges it.
std::optional<std::filesystem::path> update_install_target();
void set_update_install_target(std::optional<std::filesystem::path> target);

// What the install sees of its target, gathered by observe_install_target;
// the verdict over it is a pure function so every row tests without a
// system file.
enum class PackageOwner { Owned, NotOwned, NoPackageTool };
struct InstallTargetFacts {
  std::filesystem::path path;
  PackageOwner owner = PackageOwner::NoPackageTool;
  bool folder_writable = false;
  std::string target_head;  // the first bytes of the target file
};
// The other name of a file in a merged-/usr folder: /usr/bin/x for /bin/x
// and /bin/x for /usr/bin/x (bin, sbin and the lib folders); none elsewhere.
std::optional<std::filesystem::path> merged_usr_alias(const std::filesystem::path& path);
// Whether the system's package manager owns the file under its name or its
// merged-/usr alias (dpkg-query -S, 10 s at most); NoPackageTool without
// dpkg-query.
PackageOwner package_owner_of(const std::filesystem::path& target);
InstallTargetFacts observe_install_target(const std::filesystem::path& target, PackageOwner owner);
InstallTargetFacts observe_install_target(const std::filesystem::path& target);
// The refusal text, or nothing when the package may replace the target. A
// target under /usr/ outside /usr/local/ is always the system's.
std::optional<std::string> install_target_verdict(const InstallTargetFacts& facts, std::string_view package);

// Replaces `target` with `bytes` in one rename, keeping the old file as
// "<name>.previous"; "Installation impossible : " and the system's text on
// failure, the target left whole.
Result<void> replace_program(const std::filesystem::path& target, std::string_view bytes);

// Why a package download failed: its signature was rejected, or the bytes
// never arrived whole.
enum class DownloadFailureKind { Signature, Transport };
struct PackageDownload {
  std::string bytes;
  std::optional<DownloadFailureKind> failure;
  std::string failure_text;
};
// One GET of the package (the check's transport rule, no redirect, 512 MiB
// at most), then the whole minisign check against the offer.
PackageDownload download_update_package(const AvailableUpdate& update, std::stop_token stop);

// The whole install, on the calling thread; null (success) or the text.
Result<void> install_pending_update(PendingUpdate& pending, std::stop_token stop);

void bind_update_install(ipc::CommandRegistry& registry, RunTime& run_time, std::shared_ptr<PendingUpdate> pending);

}  // namespace mvd::updater
