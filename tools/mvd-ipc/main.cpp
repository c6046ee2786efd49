// mvd-ipc: the program's dispatcher without a window. It reads JSON lines on
// standard input and answers each on standard output (see
// ipc/line_driver.hpp), through the same table, bodies and threads as the
// window. The data folder is the one the program resolves, so MVD_DATA_DIR
// points it at a scratch folder for tests and scripts; without it the tool
// says on its error stream that it works on the user's own folder.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <signal.h>

#include "agent/changes/change_apply.hpp"
#include "app/data_dir.hpp"
#include "app/data_dir_lock.hpp"
#include "dialog_stand_in.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/line_driver.hpp"
#include "ipc/run_time.hpp"
#include "models/calibration/context_fill.hpp"
#include "models/capability/probe_transport.hpp"
#include "models/catalog/catalog_trust_settings.hpp"
#include "models/storage/storage_apply.hpp"
#include "platform/nvml.hpp"
#include "platform/system_roots.hpp"
#include "product/product_commands.hpp"
#include "records/json/parse.hpp"
#include "runtime/loopback_probes.hpp"
#include "serve.hpp"
#include "window_mode.hpp"
#include "updater/update_install.hpp"
#include "updater/update_settings.hpp"
#include "workspace/terminals/workspace_terminal.hpp"

namespace {

// Gives exit status 2 for a wrong command line, apart from the 1 of a refused data folder. The
// text goes to the error stream, since standard output carries the answers.
int usage() {
  std::fputs("usage: mvd-ipc [machine options] [--dialog-answer PATH] < requests\n"
             "  one JSON request a line: {\"id\":1,\"cmd\":\"name\",\"args\":{...}}\n"
             "       mvd-ipc --serve [--dialog-answer PATH]\n"
             "  serves the page and a bridge to the commands on 127.0.0.1; prints its address;\n"
             "  the window's open and save dialogs, which have no window here, answer PATH, and PATH\n"
             "  counts as the user's pick in both from the start (one export, any number of imports)\n"
             "  a \"dialog:save\" or \"dialog:open\" request with \"answer\": PATH or null stands for the\n"
             "  user's answer in that dialog\n"
             "       mvd-ipc --window [--browser-fence URL] [--settle-on-events] < requests\n"
             "  the real window and page (needs a display), requests answered with the window's handle and\n"
             "  each embedded browser event written as {\"event\":\"mvd-browser\",\"payload\":...}; URL is where\n"
             "  the local-only fence sends the tabs' traffic; --settle-on-events: a navigation's wait\n"
             "  ends on the tab's events alone, not at its 12 s limit (tests on a loaded machine)\n"
             "machine options, before the mode: --sys-root DIR, --proc-root DIR, --share-root DIR\n"
             "  (where the machine readers find /sys, /proc and /usr/share) and --nvml-library PATH\n"
             "  (the NVIDIA management library to load; a path that loads nothing means no NVML)\n"
             "  and --probe-time-scale N (the capability probe's time limits times N, for tests whose\n"
             "  real model server shares a loaded machine), --probe-limits-ms CHAT,TOOL (the probe's two\n"
             "  limits in milliseconds in place of 15 s and 120 s, before that scale: a clock for tests\n"
             "  of its time-outs), --calibration-tier-limit-s N (a calibration tier's whole time limit in\n"
             "  seconds in place of 179 s, for tests of a tier that runs out of time),\n"
             "  --loopback-port N (every local model server is given port N, as a\n"
             "  port comes round again now and then), --store-move-pause-ms N (a pause after each\n"
             "  64 KiB a store move copies, for tests that cancel a move on a loaded machine),\n"
             "  --kill-during-apply STEP (the tool kills itself once an apply has written its files,\n"
             "  before their history is saved (written), or once the history is saved, before the\n"
             "  apply's journal goes (history-saved), for tests of the recovery at the next start),\n"
             "  --store-move-exit-at STEP (the process ends as if killed when a store move reaches STEP:\n"
             "  placed, indexed or configured)\n"
             "catalog option, before the mode: --catalog-settings FILE, a JSON object with\n"
             "  \"public_key_hex\", \"url\" and \"ca_file\" (each optional) in place of the build's catalog trust\n"
             "updater options, before the mode: --updater-endpoint VALUE (repeatable; a VALUE that is\n"
             "  JSON joins the endpoint list as that value, any other as text) and --updater-pubkey KEY;\n"
             "  with either, the updater's settings are these alone instead of the build's;\n"
             "  --update-target PATH, the program file an install replaces (without it, none: the tool\n"
             "  never replaces itself)\n",
             stderr);
  return 2;
}

// Files live beside the data folder too (under LOCALAPPDATA), so a run
// without a scratch data folder may change the user's real ones.
void warn_without_scratch_folder() {
  if (mvd::env_override_value(mvd::env::data_dir.variable, mvd::env::data_dir.form)) return;
  const auto dir = mvd::app_data_dir();
  std::fprintf(stderr,
               "mvd-ipc: warning: MVD_DATA_DIR is not set; the commands use %s and the files beside it\n",
               dir ? dir->c_str() : "no data folder");
}


// The whole text as a number, or none.
std::optional<unsigned> whole_number(std::string_view text) {
  unsigned value = 0;
  // For an unsigned value from_chars takes digits alone: a sign, a leading space, an empty text
  // and a number too large for unsigned all give an error. It stops quietly at the first other
  // character, so the end is compared too: "12x" parses as 12 but is refused here.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The machine options, each with its value; the index of the first
// argument past them, or 0 when one is incomplete or unknown.
int take_machine_options(int argc, char** argv) {
  // Starts from the roots in force, so that a root without an option keeps its place.
  mvd::platform::SystemRoots roots = mvd::platform::system_roots();
  mvd::json::Array endpoints;
  std::optional<std::string> pubkey;
  bool updater_given = false;
  std::optional<std::filesystem::path> update_target;
  int i = 1;
  // Each option takes exactly one value, hence the step of two. For "--sys-root /tmp/s --serve", i
  // goes from 1 to 3, stops at --serve, and 3 is returned.
  for (; i < argc; i += 2) {
    const std::string_view name = argv[i];
    // The names of the modes end the machine options, and so does any word without leading dashes;
    // main judges what is left. --dialog-answer has a value as well, but it is main's option, so
    // it has to stop the loop instead of ending as unknown.
    if (name.rfind("--", 0) != 0 || name == "--serve" || name == "--window" || name == "--dialog-answer") break;
    // A name without its value. 0 can stand for failure because i starts at 1, so no good command
    // line returns it.
    if (i + 1 >= argc) return 0;
    if (name == "--sys-root") roots.sys = argv[i + 1];
    else if (name == "--proc-root") roots.proc = argv[i + 1];
    else if (name == "--share-root") roots.share = argv[i + 1];
    else if (name == "--nvml-library") mvd::platform::set_nvml_library_for_tests(argv[i + 1]);
    else if (name == "--probe-time-scale") {
      const auto scale = whole_number(argv[i + 1]);
      // The scale multiplies the time limits, so 0 would leave the probe no time at all.
      if (!scale || *scale == 0) return 0;
      mvd::set_probe_time_scale_for_tests(*scale);
    } else if (name == "--probe-limits-ms") {
      const std::string both = argv[i + 1];
      const auto comma = both.find(',');
      // Splits at the first comma: "500,2000" gives 500 ms for the chat limit and 2000 ms for the
      // tool limit. Without a comma both are none. In "1,2,3" the second part is "2,3", which
      // whole_number refuses.
      const auto chat = comma == std::string::npos ? std::nullopt : whole_number(both.substr(0, comma));
      const auto tool = comma == std::string::npos ? std::nullopt : whole_number(both.substr(comma + 1));
      if (!chat || !tool || *chat == 0 || *tool == 0) return 0;
      mvd::set_probe_time_limits_for_tests(std::chrono::milliseconds(*chat), std::chrono::milliseconds(*tool));
    } else if (name == "--calibration-tier-limit-s") {
      const auto limit = whole_number(argv[i + 1]);
      if (!limit || *limit == 0) return 0;
      mvd::set_fill_tier_limit_for_tests(std::chrono::seconds(*limit));
    } else if (name == "--loopback-port") {
      const auto port = whole_number(argv[i + 1]);
      // The range is checked before the cast to 16 bits, where 65536 would wrap round to 0.
      if (!port || *port == 0 || *port > 65535) return 0;
      mvd::set_loopback_port_for_tests(static_cast<std::uint16_t>(*port));
    } else if (name == "--store-move-pause-ms") {
      const auto pause = whole_number(argv[i + 1]);
      // 0 is accepted here, unlike in the time limits above: it just means no pause.
      if (!pause) return 0;
      mvd::models::set_store_move_pause_for_tests(std::chrono::milliseconds(*pause));
    } else if (name == "--kill-during-apply") {
      // The process dies as a crash would, once an apply has written its
      // files and before its history is saved, or just after that save.
      const std::string_view step = argv[i + 1];
      // SIGKILL cannot be caught, so no destructor, exit handler or buffered write gets a chance
      // to tidy up. The hook is only stored here; it fires during a later apply.
      auto die = [](const std::filesystem::path&) { ::raise(SIGKILL); };
      if (step == "written") mvd::set_apply_written_hook(die);
      else if (step == "history-saved") mvd::set_apply_history_saved_hook(die);
      else return 0;
    } else if (name == "--store-move-exit-at") {
      mvd::models::set_store_move_exit_for_tests(argv[i + 1]);
    } else if (name == "--updater-endpoint") {
      // A plain web address is not valid JSON, so it joins the list as a string, while an object
      // or a quoted string joins as what it parses to. Repeated options add up in the order given.
      auto value = mvd::json::parse(argv[i + 1]);
      endpoints.push_back(value.ok() ? std::move(value).value() : mvd::json::Value(std::string(argv[i + 1])));
      updater_given = true;
    } else if (name == "--catalog-settings") {
      // The reason is printed here, because the 0 makes main print only the general usage text
      // after it.
      if (auto loaded = mvd::load_catalog_trust_settings_file(argv[i + 1]); !loaded.ok()) {
        std::fprintf(stderr, "mvd-ipc: %s\n", loaded.message().c_str());
        return 0;
      }
    } else if (name == "--update-target") {
      update_target = argv[i + 1];
    } else if (name == "--updater-pubkey") {
      pubkey = argv[i + 1];
      updater_given = true;
    } else return 0;
  }
  // Reached only when the whole option list was read, so a wrong option leaves the roots
  // unchanged. The setters called inside the loop have taken effect at once.
  mvd::platform::set_system_roots_for_tests(std::move(roots));
  // Called without --update-target too: the empty target then states that there is no program file
  // to replace.
  mvd::updater::set_update_install_target(std::move(update_target));
  if (updater_given) {
    // Holds only what was given. With --updater-pubkey alone the section has no "endpoints" member
    // at all, rather than an empty list or the build's own.
    mvd::json::Object section;
    if (!endpoints.empty()) section.set("endpoints", mvd::json::Value(std::move(endpoints)));
    if (pubkey) section.set("pubkey", mvd::json::Value(*pubkey));
    // The section is moved into the lambda, since the source is called after this function has
    // returned. Each call hands out a copy, so the settings can be read more than once.
    mvd::updater::set_updater_settings_source([section = mvd::json::Value(std::move(section))] { return section; });
  }
  return i;
}

}  // namespace

// Like the program: one holder of the data folder at a time, taken before
// the first read or write there.
static bool lock_data_folder(mvd::DataDirHolder holder = mvd::DataDirHolder::Ipc) {
  // An empty result means the folder is now held; otherwise the result carries the text that tells
  // the user why not.
  auto refused = mvd::hold_data_dir_lock(holder);
  if (!refused) return true;
  std::fprintf(stderr, "mvd-ipc: %s\n", refused->text.c_str());
  return false;
}

int main(int argc, char** argv) {
  // Runs before everything else, so that the replaced roots, limits and settings are in place
  // before the folder is locked or a command is bound.
  const int first = take_machine_options(argc, argv);
  if (first == 0) return usage();
  // Drops the machine options so that the mode lands at argv[1]. For "mvd-ipc --sys-root /s
  // --serve", first is 3, argc falls from 4 to 2 and argv[1] is "--serve". With first at 1 nothing
  // moves.
  argc -= first - 1;
  argv += first - 1;
  if (argc >= 2 && std::string_view(argv[1]) == "--window") {
    mvd::tools::WindowOptions window;
    for (int i = 2; i < argc; ++i) {
      const std::string_view arg = argv[i];
      // Takes the URL together with its name. A --browser-fence at the very end has no URL and
      // falls through to the usage text.
      if (arg == "--browser-fence" && i + 1 < argc) window.browser_fence = argv[++i];
      else if (arg == "--settle-on-events") window.settle_on_events = true;
      else return usage();
    }
    warn_without_scratch_folder();
    // It opens the program's window: a second start meets a window.
    if (!lock_data_folder(mvd::DataDirHolder::Window)) return 1;
    return mvd::tools::run_window(argv[0], window);
  }
  const bool serve = argc >= 2 && std::string_view(argv[1]) == "--serve";
  // The index of the first argument after the mode. Either nothing follows it or exactly
  // "--dialog-answer PATH" does: with --serve that makes argc 4, without it 3. The count is tested
  // first, which keeps argv[rest] in range.
  const int rest = serve ? 2 : 1;
  mvd::tools::ServeOptions options;
  if (argc == rest + 2 && std::string_view(argv[rest]) == "--dialog-answer") options.dialog_answer = argv[rest + 1];
  else if (argc != rest) return usage();
  // A new thread inherits the signal mask of the thread that starts it, so a mask set later would
  // not reach threads already running.
  if (serve) mvd::tools::block_stop_signals();  // before any thread starts
  warn_without_scratch_folder();
  if (!lock_data_folder()) return 1;

  if (options.dialog_answer) mvd::tools::note_dialog_answer(*options.dialog_answer);
  // Declared before the registry and the dispatcher, which are both given a reference to it:
  // locals are destroyed in reverse order, so it outlives them.
  mvd::RunTime run_time;
  mvd::ipc::CommandRegistry registry;
  mvd::ipc::bind_product_commands(registry, run_time);
  // Done with the folder lock held and before a dispatcher exists, so no request is answered while
  // work from an interrupted run is still being recovered.
  mvd::ipc::recover_interrupted_work();
  int rc = 0;
  {
    // The enclosing block destroys the dispatcher before the terminals are closed and the run time
    // is shut down.
    mvd::ipc::Dispatcher dispatcher(registry, run_time);
    // Only serving sets rc. Line mode exits with 0 even when commands fail, as their errors are in
    // the answer lines.
    if (serve) rc = mvd::tools::serve_page(dispatcher, stdout, options);
    else
      mvd::ipc::run_line_driver(dispatcher, std::cin, stdout, [&options](std::string_view cmd, const mvd::json::Value& request) {
        // A cancelled dialog's "null" text is a value too and goes out as an answer; only nullopt
        // declines the request.
        auto chosen = mvd::tools::answer_file_dialog(cmd, request, options.dialog_answer);
        return chosen ? std::optional<mvd::ipc::CommandAnswer>(mvd::ipc::CommandAnswer{true, std::move(*chosen)})
                      : std::nullopt;
      });
  }
  // As the application's exit does: no terminal outlives the tool.
  mvd::workspace::close_all_terminals();
  run_time.shutdown();
  return rc;
}
