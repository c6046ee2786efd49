/*
 * Reports on the optional sensor bridge and handles the requests to set it up, start it, stop it
 * or remove it. Its state lives in files, not in memory: a pid file and an output file in the
 * state folder, and a marker in the provider folder. The status call gathers its checks from these
 * and passes them to a function that touches no system state. With no driver on this system,
 * set-up ends in an error, while stopping still ends a bridge process that is found running.
 */
#include "hardware/sensor_bridge.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "app/data_dir.hpp"
#include "app/data_dir_layout.hpp"
#include "platform/atomic_file.hpp"
#include "platform/environment.hpp"
#include "platform/file_text.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_output.hpp"
#include "platform/process_table.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProviderFolder = "sensor-provider";
constexpr std::string_view kModulesFolder = "PawnIOModules";
// Oldest age at which the output file still counts as live readings.
constexpr auto kFreshFor = std::chrono::seconds(15);
// Longest wait for the process to exit after the kill.
constexpr auto kStopWait = std::chrono::milliseconds(2000);

constexpr std::string_view kNoteNotInstalled =
    "MVD Hardware Core natif système/NVIDIA/NVMe est actif. CPU Package/DIMM bas niveau viennent des capteurs du "
    "noyau quand le système les expose. L'option Advanced Sensors (PawnIO) n'existe pas sur ce système.";
constexpr std::string_view kNoteNoModules =
    "PawnIO est présent mais les modules MVD Hardware Core manquent. Utilise Réparer / relancer.";
constexpr std::string_view kNoteFresh =
    "MVD Hardware Core est actif. Une seule pile de monitoring est utilisée: Windows/NVIDIA/NVMe + bridge MVD PawnIO "
    "optionnel.";
constexpr std::string_view kNoteAccessDenied =
    "PawnIO est installé et protégé par Windows (accès admin requis). Utilise Réparer / relancer pour lancer "
    "uniquement le bridge MVD élevé.";
constexpr std::string_view kNoteDeviceReady =
    "MVD Hardware Core natif est actif. Le bridge PawnIO optionnel peut ajouter CPU Package et températures DIMM.";
constexpr std::string_view kNoteUnreachable =
    "PawnIO est installé mais son périphérique n'est pas accessible. Un redémarrage ou une réparation peut être "
    "nécessaire.";

// Private temporary folders live under the user's runtime folder when the
// session has one.
fs::path temporary_base() {
  // The first variable holding an absolute path wins; an empty or relative value is passed over,
  // as it would depend on the working directory.
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    auto value = platform::env_text(name);
    if (value && !value->empty() && value->front() == '/') return fs::path(*value);
  }
  return fs::path("/tmp");
}

// The process id in the name gives each running program its own path, so state kept there is not
// shared with another one. Nothing is created here.
fs::path per_process_temporary(std::string_view prefix) {
  return temporary_base() / (std::string(prefix) + std::to_string(::getpid()));
}

// The error_code form keeps a failed lookup, such as a folder that may not be entered, from
// throwing; it reads as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool holds_modules(const fs::path& dir) {
  return path_exists(dir / "IntelMSR.bin") &&
         (path_exists(dir / "SmbusI801.bin") || path_exists(dir / "SmbusIntelSkylakeIMC.bin"));
}

fs::path state_file(std::string_view name) { return hardware_core_state_dir() / name; }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Two cases give no pid, and `readable` tells them apart: false when the file could not be read,
// true when its text is not a pid. Stopping treats the first as already stopped and the second as
// an error.
std::optional<std::uint32_t> read_pid_file(bool& readable) {
  auto text = platform::read_file_text(state_file(kBridgePidName), 4096);
  readable = text.has_value();
  if (!text) return std::nullopt;
  return parse_bridge_pid(*text);
}

// A live process of this user whose arguments hold `script` as one whole
// argument. Anything else, whatever its id, is not the bridge.
bool is_bridge_process(std::uint32_t pid, const std::string& script) {
  if (pid == 0 || !platform::process_alive(pid)) return false;
  const auto owner = platform::process_owner(pid);
  if (!owner || *owner != ::geteuid()) return false;
  const auto args = platform::process_arguments(pid);
  // The argument must equal the script path: an editor opened on the path plus ".bak" does not
  // match.
  return std::find(args.begin(), args.end(), script) != args.end();
}

// For display: a path that is not valid UTF-8 may not lead back to the same file.
std::string path_text(const fs::path& p) { return platform::decode_utf8_lossy(p.native()); }

}  // namespace

// The pid, script and output files are all looked up here, so starting, stopping and status must
// agree on this folder. An installation data folder keeps them in its configurations part, another
// data folder at its top.
fs::path hardware_core_state_dir() {
  const auto dir = app_data_dir();
  if (!dir) return per_process_temporary("mvd-bridge-");
  if (is_installation_data_dir(*dir)) return installation_data_path(*dir, "configurations");
  return *dir;
}

std::optional<fs::path> sensor_provider_lookup_dir() { return app_data_path(kProviderFolder); }

// Unlike the lookup above, this gives a path even without a data folder, so the marker has a place
// to be written.
fs::path sensor_provider_dir() {
  if (auto dir = sensor_provider_lookup_dir()) return *dir;
  return per_process_temporary("mvd-sensors-") / kProviderFolder;
}

// Candidates are tried in order and the first complete folder wins; an incomplete one does not end
// the search. The working directory comes last and is left out when it cannot be read.
std::optional<fs::path> find_pawnio_modules_dir() {
  std::vector<fs::path> candidates;
  // The provider folder is the data folder's on this system, whether or not
  // the program's folder is known: one candidate for both.
  if (const auto lookup = sensor_provider_lookup_dir()) candidates.push_back(*lookup / kModulesFolder);
  if (const auto exe = platform::executable_dir())
    candidates.push_back(*exe / "resources" / "optional-sensors" / "payload" / kModulesFolder);
  if (auto local = platform::env_text("LOCALAPPDATA"))
    candidates.push_back(fs::path(*local) / "Mirvalde" / kProviderFolder / kModulesFolder);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back(cwd / kProviderFolder / kModulesFolder);
  for (const auto& c : candidates)
    if (holds_modules(c)) return c;
  return std::nullopt;
}

// Having no version here makes every status read as not installed, and makes the driver
// installation end in its error with or without force.
std::optional<std::string> pawnio_installed_version() { return std::nullopt; }

// Accepts digits with surrounding space and one leading plus: "+42" with a newline gives 42, while
// "-5", "++1" and empty text give nothing. Zero parses, but is_bridge_process refuses it.
std::optional<std::uint32_t> parse_bridge_pid(std::string_view text) {
  text = trim_unicode_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool bridge_process_running() {
  bool readable = false;
  const auto pid = read_pid_file(readable);
  return pid && is_bridge_process(*pid, state_file(kBridgeScriptName).string());
}

// Both ends count: 0 and exactly 15 seconds are fresh. A negative age, from a file dated in the
// future, is not.
bool bridge_output_age_fresh(std::chrono::nanoseconds age) {
  return age.count() >= 0 && age <= std::chrono::nanoseconds(kFreshFor);
}

bool bridge_output_fresh() {
  struct stat st {};
  if (::stat(state_file(kBridgeOutputName).c_str(), &st) != 0) return false;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  // Seconds apart first, so that no product overflows.
  const auto secs = static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // A coarse limit, wider than the 15 seconds, that keeps the conversion to nanoseconds small.
  if (secs > 60 || secs < -60) return false;
  // The nanosecond part may be negative and still add up: now 100.2 s and a file time of 99.9 s
  // give 1 s minus 0.7 s, so 0.3 s.
  return bridge_output_age_fresh(std::chrono::seconds(secs) + std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec));
}

SensorBridgeStatus compute_sensor_bridge_status(const SensorBridgeChecks& c) {
  SensorBridgeStatus s;
  const bool installed = c.pawnio_version.has_value();
  // A probe result counts only with a driver installed; otherwise an empty one keeps stray device
  // errors out of the status.
  const PawnioDeviceProbe device = installed ? c.device : PawnioDeviceProbe{};
  const bool access_denied = installed && !device.ready && device.error_code == 5u;
  s.installed = s.pawnio_installed = installed;
  s.pawnio_version = c.pawnio_version;
  s.pawnio_device_ready = device.ready;
  s.pawnio_device_error = device.error_code;
  // Denied access is left out, since the device is there and a restart is not the remedy the note
  // gives.
  s.reboot_may_be_required = installed && !device.ready && !access_denied;
  s.running = s.hardware_core_bridge_running = c.bridge_running;
  // Readiness follows the age of the output alone, not the process check, so running and ready can
  // differ.
  s.ready = s.low_level_ready = s.hardware_core_bridge_ready = c.output_fresh;
  s.hardware_core_modules_ready = c.modules_found;
  s.installer_selected = c.installer_selected;
  s.install_location = c.install_location;
  // The order decides, first match first: missing modules hide fresh output, and fresh output
  // hides a device error. With modules found and stale output, code 5 gives the access note and
  // code 2 gives the text with "Win32 2".
  if (!installed) s.note = kNoteNotInstalled;
  else if (!c.modules_found) s.note = kNoteNoModules;
  else if (c.output_fresh) s.note = kNoteFresh;
  else if (access_denied) s.note = kNoteAccessDenied;
  else if (device.ready) s.note = kNoteDeviceReady;
  else if (device.error_code)
    s.note = "PawnIO est installé mais le périphérique n'est pas accessible (Win32 " +
             std::to_string(*device.error_code) + "). Un redémarrage ou une réparation peut être nécessaire.";
  else s.note = kNoteUnreachable;
  return s;
}

SensorBridgeStatus sensor_bridge_status() {
  SensorBridgeChecks c;
  c.pawnio_version = pawnio_installed_version();
  // The device is probed only once a driver is found; there is none here.
  c.modules_found = find_pawnio_modules_dir().has_value();
  // Process and output are checked one after the other, so the bridge may stop in between.
  c.bridge_running = bridge_process_running();
  c.output_fresh = bridge_output_fresh();
  const auto lookup = sensor_provider_lookup_dir();
  c.installer_selected = path_exists(sensor_provider_dir() / kAdvancedSensorsMarker) ||
                         (lookup && path_exists(*lookup / kAdvancedSensorsMarker));
  if (lookup && path_exists(*lookup)) c.install_location = path_text(*lookup);
  return compute_sensor_bridge_status(c);
}

// Every field but the note keeps its default, so no check is reported as passed.
SensorBridgeStatus fallback_sensor_bridge_status() {
  SensorBridgeStatus s;
  s.note = "Impossible de vérifier le fournisseur de capteurs avancés.";
  return s;
}

Result<std::string> install_pawnio_driver(bool force) {
  if (!force)
    if (auto v = pawnio_installed_version()) return "PawnIO " + *v + " déjà disponible.";
  // There is no PawnIO driver or installer for this system: nothing is
  // downloaded or run.
  return Error("Impossible de lancer l'installation PawnIO: PawnIO n'est pas disponible sur ce système.");
}

// A running bridge is stopped first, and it stays stopped if a later step fails. The marker is
// written only after a successful start, so a failed set-up does not add one.
Result<std::string> run_configure_advanced_sensors(bool force_repair) {
  if (bridge_process_running()) {
    (void)stop_hardware_core_bridge();
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
  }
  const std::string installed = TRY(install_pawnio_driver(force_repair));
  // Module preparation downloads the driver's modules; with no driver here
  // no path reaches it, and the start below refuses first.
  auto started = start_hardware_core_bridge(true);
  if (!started) return Error("MVD Hardware Core bridge not started: " + started.message() + ".");
  (void)platform::atomic_replace_private(sensor_provider_dir() / kAdvancedSensorsMarker, "1");
  return installed + " " + started.value();
}

// The outcome of the stop is ignored, so the marker goes even when the process could not be ended.
// The modules stay in place.
std::string run_remove_advanced_sensors() {
  (void)stop_hardware_core_bridge();
  remove_quietly(sensor_provider_dir() / kAdvancedSensorsMarker);
  if (auto lookup = sensor_provider_lookup_dir()) remove_quietly(*lookup / kAdvancedSensorsMarker);
  return "Capteurs avancés retirés.";
}

Result<std::string> start_hardware_core_bridge(bool /*elevated*/) {
  // Both are needed: a live process with stale output is not reported as active.
  if (bridge_process_running() && bridge_output_fresh()) return std::string("MVD Hardware Core bridge déjà actif.");
  // The bridge needs the driver, and no driver exists for this system: no
  // script is written and no process is started.
  return Error("PawnIO n'est pas installé; le bridge CPU/DIMM natif ne peut pas démarrer.");
}

Result<std::string> stop_hardware_core_bridge() {
  const fs::path pid_path = state_file(kBridgePidName);
  const fs::path output_path = state_file(kBridgeOutputName);
  bool readable = false;
  const auto pid = read_pid_file(readable);
  if (!readable) {
    // Without a readable pid file there is nothing to signal, but leftover output could still look
    // fresh, so it is removed.
    remove_quietly(output_path);
    return std::string("MVD Hardware Core bridge déjà arrêté.");
  }
  // Both files stay in place here, as the text names no process that could be checked.
  if (!pid) return Error("PID MVD Hardware Core invalide");
  // The process is held first and proven to be the bridge second, and the
  // hold is checked to still be that live process: a pid left in a file
  // after a restart, or reused meanwhile, names someone else.
  const std::string script = state_file(kBridgeScriptName).string();
  auto handle = platform::PidHandle::open(*pid);
  if (is_bridge_process(*pid, script)) {
    // Without a hold the process cannot be signalled safely.
    if (!handle) return Error("Impossible d'arrêter le bridge MVD Hardware Core élevé.");
    // A process that has already exited needs no kill. When the kill or the wait fails, both files
    // are kept, so a later call can find the process again.
    if (handle->alive() && !(handle->kill() && handle->wait_exit(kStopWait)))
      return Error("Impossible d'arrêter le bridge MVD Hardware Core élevé.");
  }
  // Also reached when the pid belongs to another process or to none: nothing is signalled and the
  // stale files are cleared.
  remove_quietly(pid_path);
  remove_quietly(output_path);
  return std::string("MVD Hardware Core bridge arrêté.");
}

}  // namespace mvd
