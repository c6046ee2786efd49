// The sensor bridge on a system without its driver: the status from real
// data folders, the pid and freshness checks, and a stop that only ever
// signals a process proven to be the bridge.
#include "hardware/sensor_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/data_dir.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "records/codec/codec.hpp"
#include "support/eventually.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Note expected whenever no driver version is found. It holds no double quotes or backslashes, so
// the tests can splice it into expected JSON without escaping.
constexpr std::string_view kLinuxNote =
    "MVD Hardware Core natif système/NVIDIA/NVMe est actif. CPU Package/DIMM bas niveau viennent des capteurs du "
    "noyau quand le système les expose. L'option Advanced Sensors (PawnIO) n'existe pas sur ce système.";

// Creates the parent folders and replaces any earlier content. The temporary stream closes at the
// end of the statement, so the text is on disk before the next call reads it.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Collects the relative names of files and folders at all depths. Comparing two listings shows
// entries created or removed, but not changed contents.
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) names.insert(fs::relative(e.path(), root).string());
  return names;
}

// Sets a file's times to the present plus an offset, where a negative offset makes the file older.
void set_mtime(const fs::path& p, std::chrono::nanoseconds from_now) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + from_now;
  // The cast drops the fraction, and because the total is positive the remainder fits the 0 to
  // 999999999 range that tv_nsec requires. A clock at 100.2 s with an offset of -15001 ms gives
  // 85.199 s, stored as 85 and 199000000.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(total);
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = secs.count();
  t[0].tv_nsec = t[1].tv_nsec = (total - secs).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// A live child of ours; with `script` its arguments hold that path whole,
// as the bridge's do.
struct StandIn {
  std::unique_ptr<platform::ChildProcess> child;
  int input = -1;
  explicit StandIn(std::optional<std::string> script) {
    // The shell blocks in read until its standard input ends, which keeps the process alive
    // without a timer.
    auto spec = platform::ProcessSpec::of("sh", {"-c", "read x"});
    // An argument after the -c text becomes the shell's $0 and is not run. The path therefore
    // shows in the process arguments although no such script file needs to exist.
    if (script) spec.args.push_back(*script);
    spec.stdin_mode = platform::StreamMode::Pipe;
    spec.stdout_mode = spec.stderr_mode = platform::StreamMode::Null;
    auto started = platform::ChildProcess::spawn(spec);
    EXPECT_TRUE(started.ok()) << started.message();
    if (started.ok()) {
      child = std::move(started).value();
      // Holding the write end keeps read waiting. Closing it in the destructor gives the shell end
      // of input, so it can leave by itself.
      input = child->take_stdin();
      // The shell's own arguments show once it has taken over from the
      // spawner.
      const auto pid = static_cast<std::uint32_t>(child->pid());
      // Until the child has executed the shell, its argument list is not yet the one asked for.
      // Waiting for the last argument to match, either the script path or "read x", keeps the
      // checks that follow from racing the start.
      EXPECT_TRUE(test::eventually([&] {
        const auto args = platform::process_arguments(pid);
        return !args.empty() && args.back() == spec.args.back();
      }));
    }
  }
  ~StandIn() {
    if (input >= 0) ::close(input);
  }
  std::string pid() const { return std::to_string(child->pid()); }
};

// Points the data folder at a scratch directory and names the three bridge files where they lie
// when no storage markers are present. The scope is declared after the folder because it is built
// from its path, and it is destroyed first, so the override ends before the folder goes.
class SensorBridge : public ::testing::Test {
 protected:
  test::TempDir data;
  ScopedDataDirOverride scope{data.path()};
  fs::path pid_file() const { return data.path() / "mvd-hardware-core.pid"; }
  fs::path output() const { return data.path() / "mvd-hardware-core.json"; }
  std::string script() const { return (data.path() / "mvd-hardware-core-bridge.ps1").string(); }
};

// Reading the status must have no side effects. The unrelated file gives the listing something to
// hold, and the last check shows that asking for the provider folder's path doesn't create it.
TEST_F(SensorBridge, NothingThereGivesTheLinuxStatusAndCreatesNothing) {
  write(data / "keep.txt", "x");
  const auto before = listing(data.path());
  EXPECT_EQ(codec::to_compact(sensor_bridge_status()),
            std::string(R"({"installed":false,"running":false,"ready":false,"provider":"MVD Hardware Core",)"
                        R"("executable":null,"pawnio_installed":false,"pawnio_version":null,"pawnio_device_ready":false,)"
                        R"("pawnio_device_error":null,"reboot_may_be_required":false,"low_level_ready":false,)"
                        R"("hardware_core_modules_ready":false,"hardware_core_bridge_running":false,)"
                        R"("hardware_core_bridge_ready":false,"installer_selected":false,"install_location":null,"note":")") +
                std::string(kLinuxNote) + "\"}");
  EXPECT_EQ(listing(data.path()), before);
  EXPECT_FALSE(fs::exists(sensor_provider_dir()));
}

// Fresh output alone makes ready and low_level_ready true, even with "{}" as content and no
// process. Running stays false without a pid file, and installed stays false without a driver,
// which also decides the note.
TEST_F(SensorBridge, TheUsersChoiceModulesAndFreshOutputShowButTheDriverStillDecides) {
  const fs::path provider = data / "sensor-provider";
  write(provider / "advanced-sensors.enabled", "1");
  write(provider / "PawnIOModules" / "IntelMSR.bin", "m");
  write(provider / "PawnIOModules" / "SmbusI801.bin", "s");
  write(output(), "{}");
  const auto before = listing(data.path());
  const SensorBridgeStatus s = sensor_bridge_status();
  EXPECT_TRUE(s.installer_selected);
  EXPECT_EQ(s.install_location, provider.string());
  EXPECT_TRUE(s.hardware_core_modules_ready);
  EXPECT_TRUE(s.ready);
  EXPECT_TRUE(s.low_level_ready);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.note, kLinuxNote);
  EXPECT_EQ(find_pawnio_modules_dir(), provider / "PawnIOModules");
  EXPECT_EQ(listing(data.path()), before);
}

// Goes through the incomplete sets in turn: an SMBus module without IntelMSR, then IntelMSR with
// SmbusNCT6793, which does not count as the SMBus module. Adding SmbusIntelSkylakeIMC completes
// the pair.
TEST_F(SensorBridge, ModulesNeedTheMsrModuleAndOneSmbusModule) {
  const fs::path modules = data / "sensor-provider" / "PawnIOModules";
  write(modules / "SmbusI801.bin", "s");
  EXPECT_EQ(find_pawnio_modules_dir(), std::nullopt);
  write(modules / "IntelMSR.bin", "m");
  fs::remove(modules / "SmbusI801.bin");
  write(modules / "SmbusNCT6793.bin", "n");
  EXPECT_EQ(find_pawnio_modules_dir(), std::nullopt);
  write(modules / "SmbusIntelSkylakeIMC.bin", "i");
  EXPECT_EQ(find_pawnio_modules_dir(), modules);
}

// With both storage files in place, the state and the provider move to separate folders. The
// output is written to the new state folder, so the fixture's output() path does not apply in this
// test.
TEST_F(SensorBridge, PreparedStorageKeepsTheBridgeInItsConfigurations) {
  write(data / "stockage.mvd.json", R"({"schema":1})");
  write(data / "stockage.mvd.ready.json", R"({"schema":1})");
  EXPECT_EQ(hardware_core_state_dir(), data / "Configurations et sauvegardes");
  EXPECT_EQ(sensor_provider_dir(), data / "Runtime Local MVD" / "Capteurs");
  const fs::path state = data / "Configurations et sauvegardes";
  // Shows that the status reads the moved folder too, not just that the path function returns it.
  write(state / "mvd-hardware-core.json", "{}");
  EXPECT_TRUE(sensor_bridge_status().ready);
}

TEST(SensorBridgeStatusRows, TheNoteIsTheFirstRowThatApplies) {
  const std::string denied =
      "PawnIO est installé et protégé par Windows (accès admin requis). Utilise Réparer / relancer pour lancer "
      "uniquement le bridge MVD élevé.";
  const std::string missing = "PawnIO est présent mais les modules MVD Hardware Core manquent. Utilise Réparer / relancer.";
  const std::string fresh =
      "MVD Hardware Core est actif. Une seule pile de monitoring est utilisée: Windows/NVIDIA/NVMe + bridge MVD "
      "PawnIO optionnel.";
  const std::string ready =
      "MVD Hardware Core natif est actif. Le bridge PawnIO optionnel peut ajouter CPU Package et températures DIMM.";
  const std::string code2 =
      "PawnIO est installé mais le périphérique n'est pas accessible (Win32 2). Un redémarrage ou une réparation peut "
      "être nécessaire.";
  const std::string last =
      "PawnIO est installé mais son périphérique n'est pas accessible. Un redémarrage ou une réparation peut être "
      "nécessaire.";
  struct Row {
    const char* what;
    SensorBridgeChecks checks;
    std::string note;
    bool reboot;
  };
  const auto v = std::optional<std::string>("1.2");
  // Rows are in order of precedence, and the early ones also meet later conditions to prove which
  // wins. The reboot flag does not follow the note: it is set when a driver is installed, its
  // device is not ready and the code is not 5. So the missing modules row still asks for a reboot,
  // while both rows with code 5 (access denied) do not.
  const Row rows[] = {
      {"not installed wins over modules and a fresh bridge", {{}, {true, 2u}, true, true, true, false, {}}, std::string(kLinuxNote), false},
      {"no module folder wins over fresh output", {v, {false, 2u}, false, true, true, false, {}}, missing, true},
      {"fresh output", {v, {false, 5u}, true, true, true, false, {}}, fresh, false},
      {"access denied", {v, {false, 5u}, true, false, false, false, {}}, denied, false},
      {"device ready", {v, {true, {}}, true, false, false, false, {}}, ready, false},
      {"an error code", {v, {false, 2u}, true, false, false, false, {}}, code2, true},
      {"neither ready nor a code", {v, {false, {}}, true, false, false, false, {}}, last, true},
  };
  for (const auto& row : rows) {
    const auto s = compute_sensor_bridge_status(row.checks);
    EXPECT_EQ(s.note, row.note) << row.what;
    EXPECT_EQ(s.reboot_may_be_required, row.reboot) << row.what;
    // Installed depends on the driver version alone, and pawnio_installed has to agree with it in
    // each row.
    EXPECT_EQ(s.installed, row.checks.pawnio_version.has_value()) << row.what;
    EXPECT_EQ(s.pawnio_installed, s.installed) << row.what;
  }
  // Without a driver the probe's findings are not reported.
  const auto none = compute_sensor_bridge_status(rows[0].checks);
  // Row 0 reports a ready device and code 2 but has no version, so both findings must be cleared.
  // Row 5 has a version and keeps its code. These checks use fixed indexes, so reordering the
  // table means updating them.
  EXPECT_FALSE(none.pawnio_device_ready);
  EXPECT_EQ(none.pawnio_device_error, std::nullopt);
  EXPECT_EQ(compute_sensor_bridge_status(rows[5].checks).pawnio_device_error, 2u);
}

// Compares the complete text, so the key order and the choice between null and false are fixed as
// well. The note differs from the usual Linux one, which lets a reader tell a failed check from a
// missing driver.
TEST(SensorBridgeStatusRows, TheFallbackRecord) {
  EXPECT_EQ(codec::to_compact(fallback_sensor_bridge_status()),
            R"({"installed":false,"running":false,"ready":false,"provider":"MVD Hardware Core","executable":null,)"
            R"("pawnio_installed":false,"pawnio_version":null,"pawnio_device_ready":false,"pawnio_device_error":null,)"
            R"("reboot_may_be_required":false,"low_level_ready":false,"hardware_core_modules_ready":false,)"
            R"("hardware_core_bridge_running":false,"hardware_core_bridge_ready":false,"installer_selected":false,)"
            R"("install_location":null,"note":"Impossible de vérifier le fournisseur de capteurs avancés."})");
}

// Surrounding blanks and one leading plus are accepted. The limit is the 32-bit maximum:
// 4294967295 passes, while 4294967296 must be refused instead of wrapping to 0.
TEST(SensorBridgePid, TheFileIsOneUnsignedDecimal) {
  const std::pair<const char*, std::optional<std::uint32_t>> rows[] = {
      {"+4321\n", 4321u}, {" 17 ", 17u}, {"4294967295", 4294967295u}, {"-1", std::nullopt},
      {"4294967296", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"12ab", std::nullopt},
      {"++3", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(parse_bridge_pid(text), want) << text;
}

TEST_F(SensorBridge, OnlyAProcessHoldingTheScriptPathCountsAsTheBridge) {
  StandIn bridge(script());
  StandIn other(std::nullopt);
  // Same file name in a different folder, so matching on the name alone would wrongly accept this
  // process.
  StandIn elsewhere((data / "other" / "mvd-hardware-core-bridge.ps1").string());
  // The plus sign and the newline send the pid through the lenient side of the parser before the
  // process is looked up.
  write(pid_file(), "+" + bridge.pid() + "\n");
  EXPECT_TRUE(bridge_process_running());
  for (const auto* p : {&other, &elsewhere}) {
    write(pid_file(), p->pid());
    EXPECT_FALSE(bridge_process_running());
  }
  // Text that parses to no pid counts as not running, the same answer as for a missing file below.
  for (const char* text : {"-1", "4294967296", ""}) {
    write(pid_file(), text);
    EXPECT_FALSE(bridge_process_running()) << text;
  }
  fs::remove(pid_file());
  EXPECT_FALSE(bridge_process_running());
}

// Both ends of the range are included: an age of 0 and one of exactly 15 s are fresh, one
// nanosecond more is not. A negative age means a time in the future and is refused, and a missing
// file is never fresh.
TEST_F(SensorBridge, OutputIsFreshForFifteenSeconds) {
  EXPECT_TRUE(bridge_output_age_fresh(15s));
  EXPECT_TRUE(bridge_output_age_fresh(0ns));
  EXPECT_FALSE(bridge_output_age_fresh(15s + 1ns));
  EXPECT_FALSE(bridge_output_age_fresh(-1ns));
  EXPECT_FALSE(bridge_output_fresh());
  write(output(), "{}");
  // The clock keeps running between setting the time and checking it. The fresh row therefore
  // leaves a second of slack, while 1 ms past the limit is enough for the stale row because the
  // age can only grow.
  const std::pair<std::chrono::nanoseconds, bool> rows[] = {{-14s, true}, {-15001ms, false}, {60s, false}};
  for (const auto& [offset, fresh] : rows) {
    set_mtime(output(), offset);
    EXPECT_EQ(bridge_output_fresh(), fresh) << offset.count();
  }
}

// Takes the stop through its four outcomes in one folder, so each step writes again the files that
// the one before it removed.
TEST_F(SensorBridge, StopSignalsOnlyTheProvenBridge) {
  // No pid file: already stopped, the output goes.
  write(output(), "{}");
  // Stopping with nothing to stop is a success, and the leftover output is removed so that it
  // can't pass for fresh.
  EXPECT_EQ(stop_hardware_core_bridge().value(), "MVD Hardware Core bridge déjà arrêté.");
  EXPECT_FALSE(fs::exists(output()));

  // Letters: refused, both kept.
  write(output(), "{}");
  write(pid_file(), "12ab");
  auto invalid = stop_hardware_core_bridge();
  // An unreadable pid is an error and not a stopped bridge, so neither file may be removed.
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.message(), "PID MVD Hardware Core invalide");
  EXPECT_TRUE(fs::exists(output()));
  EXPECT_TRUE(fs::exists(pid_file()));

  // A live process that is not the bridge: left alone, counted as ended.
  StandIn other(std::nullopt);
  write(pid_file(), other.pid());
  EXPECT_EQ(stop_hardware_core_bridge().value(), "MVD Hardware Core bridge arrêté.");
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_FALSE(fs::exists(pid_file()));
  // A signal takes a moment to end a process. Without this pause, the running check could pass on
  // a child that had been signalled but had not yet gone.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(other.child->running());

  // The bridge itself: ended.
  StandIn bridge(script());
  write(pid_file(), bridge.pid());
  write(output(), "{}");
  // Needed because the stop gives the same message whether it signals the bridge or skips a
  // foreign process. This confirms that the pid is recognised first.
  ASSERT_TRUE(bridge_process_running());
  EXPECT_EQ(stop_hardware_core_bridge().value(), "MVD Hardware Core bridge arrêté.");
  // The test still holds the shell's input open, so it ends here because of the stop and not
  // because its read ran out.
  EXPECT_TRUE(bridge.child->wait_exit(2s));
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_TRUE(other.child->running());
}

// Both values of each flag give the same refusal, and the unchanged listing shows that no folder
// or marker was prepared before refusing.
TEST_F(SensorBridge, SetupAndStartRefuseWithTheirReasonsAndWriteNothing) {
  const auto before = listing(data.path());
  for (bool elevated : {false, true}) {
    auto started = start_hardware_core_bridge(elevated);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.message(), "PawnIO n'est pas installé; le bridge CPU/DIMM natif ne peut pas démarrer.");
  }
  for (bool force : {false, true}) {
    auto configured = run_configure_advanced_sensors(force);
    ASSERT_FALSE(configured.ok());
    EXPECT_EQ(configured.message(),
              "Impossible de lancer l'installation PawnIO: PawnIO n'est pas disponible sur ce système.");
  }
  EXPECT_EQ(listing(data.path()), before);

  write(data / "sensor-provider" / "advanced-sensors.enabled", "1");
  EXPECT_EQ(run_remove_advanced_sensors(), "Capteurs avancés retirés.");
  EXPECT_FALSE(fs::exists(data / "sensor-provider" / "advanced-sensors.enabled"));
  // Removing again, now without the marker, gives the same answer, so the command can be repeated.
  EXPECT_EQ(run_remove_advanced_sensors(), "Capteurs avancés retirés.");
}

// Runs the commands in a separate process. An override made inside the test process would not
// reach it, so the data folder is passed through the environment.
TEST(SensorBridgeCommands, ThroughTheDispatcher) {
  test::TempDir data;
  test::ScopedEnv env;
  // Has to come before the tool starts, since a child process gets its environment when it is
  // spawned.
  env.set("MVD_DATA_DIR", data.path().string());
  write(data / "sensor-provider" / "advanced-sensors.enabled", "1");
  test::LineProcess tool({MVD_IPC_TOOL});
  struct Row {
    const char* request;
    std::string answer;
  };
  const Row rows[] = {
      {R"({"id":1,"cmd":"start_sensor_bridge","args":{"elevated":true}})",
       R"({"id":1,"ok":false,"error":"PawnIO n'est pas installé; le bridge CPU/DIMM natif ne peut pas démarrer."})"},
      {R"({"id":2,"cmd":"configure_advanced_sensors","args":{"forceRepair":false}})",
       R"({"id":2,"ok":false,"error":"Impossible de lancer l'installation PawnIO: PawnIO n'est pas disponible sur ce système."})"},
      {R"({"id":3,"cmd":"stop_sensor_bridge"})", R"({"id":3,"ok":true,"value":"MVD Hardware Core bridge déjà arrêté."})"},
      {R"({"id":4,"cmd":"remove_advanced_sensors"})", R"({"id":4,"ok":true,"value":"Capteurs avancés retirés."})"},
  };
  // Asked before the other requests because the last of them removes the marker that makes
  // installer_selected true.
  const auto status = tool.ask(R"({"id":0,"cmd":"sensor_bridge_status"})", 30000);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find(R"("installed":false)"), std::string::npos) << *status;
  EXPECT_NE(status->find(R"("installer_selected":true)"), std::string::npos) << *status;
  EXPECT_NE(status->find(std::string(kLinuxNote)), std::string::npos) << *status;
  for (const auto& row : rows) {
    const auto line = tool.ask(row.request, 30000);
    ASSERT_TRUE(line.has_value()) << row.request;
    EXPECT_EQ(*line, row.answer);
  }
  EXPECT_FALSE(fs::exists(data / "sensor-provider" / "advanced-sensors.enabled"));
  // One request leaves its flag out and the other passes null. Neither is taken as false, and just
  // the start of each error is compared.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"id":5,"cmd":"start_sensor_bridge"})", R"({"id":5,"ok":false,"error":"invalid args `elevated` for command `)"},
      {R"({"id":6,"cmd":"configure_advanced_sensors","args":{"forceRepair":null}})",
       R"({"id":6,"ok":false,"error":"invalid args `forceRepair` for command `)"},
  };
  for (const auto& [request, start] : refused) {
    const auto line = tool.ask(request, 30000);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->starts_with(start)) << *line;
  }
}

}  // namespace
}  // namespace mvd
