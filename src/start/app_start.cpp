// Start-up and run of the desktop application; see app_start.hpp.
#include "start/app_start.hpp"
#include "stores/history_prefetch.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/data_dir.hpp"
#include "app/data_dir_lock.hpp"
#include "app/data_dir_layout.hpp"
#include "app/installation_storage.hpp"
#include "app/run_time_jobs.hpp"
#include "app/trace_log.hpp"
#include "browser/embedded_browser.hpp"
#include "config/app_context.hpp"
#include "config/asset_table.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/run_time.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/private_files.hpp"
#include "product/product_commands.hpp"
#include "runtime/clients/generation_monitor.hpp"
#include "runtime/stop_servers.hpp"
#include "shell/dialogs.hpp"
#include "shell/tab_views.hpp"
#include "workspace/preview/workspace_preview.hpp"
#include "shell/window_shell.hpp"
#include "workspace/terminals/workspace_terminal.hpp"

namespace mvd::start {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrepareStorageSwitch = "--prepare-storage";
constexpr std::string_view kStorageErrorFile = "stockage.mvd.erreur.txt";
constexpr std::size_t kStorageErrorFileChars = 3000;
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kExitStorage = 1;
constexpr int kExitFatal = 101;

void write_storage_error_file(const std::string& message) {
  const auto dir = mvd::platform::executable_dir();
  if (!dir) return;
  const std::string text = mvd::truncate_chars(message, kStorageErrorFileChars);
  // Like every file of ours: replaced in one step, private to the user.
  (void)mvd::platform::atomic_replace_private(*dir / kStorageErrorFile, text);
}

int fail_storage(const std::string& message, bool prepare_mode) {
  write_storage_error_file(message);
  if (prepare_mode) {
    std::fprintf(stderr, "%s\n", message.c_str());
  } else {
    mvd::shell::show_storage_error_box(message);
  }
  return kExitStorage;
}

// The context thread's work and its outcome.
struct ContextJob {
  mvd::config::ContextTexts texts;
  std::optional<mvd::config::AppContext> context;
  std::string failure;
};

void* build_context_on_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    auto built = mvd::config::build_app_context(mvd::config::embedded_assets(), job->texts);
    if (built) job->context.emplace(std::move(built).value());
    else job->failure = built.message();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the context on a named thread with an 8 MiB stack and waits for it.
int build_context(ContextJob& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return kExitFatal;
  }
  pthread_setname_np(thread, "mvd-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context panicked during its creation: %s\n",
                 job.failure.c_str());
    return kExitFatal;
  }
  return 0;
}

// On a prepared installation folder the shell's own folders (the web view's
// profile among them) go to "Interface" in the data item "cache".
void place_shell_folders(mvd::config::AppContext& context) {
  const auto dir = mvd::app_data_dir();
  if (!dir || !mvd::is_installation_data_dir(*dir)) return;
  const auto cache = mvd::app_data_path("cache");
  if (!cache) return;
  context.config.app_folder_root = mvd::config::AppFolderRoot{*cache / "Interface"};
}

// Mesa's shader cache (of the window and of its web processes, which take
// this environment) goes to a private folder of the shell's own, not to a
// world-readable one in the user's cache home; a folder the user chose
// stays theirs. Before any thread that could read the environment.
void place_shader_cache(const mvd::config::AppContext& context, const std::optional<fs::path>& default_root) {
  if (std::getenv("MESA_SHADER_CACHE_DIR") != nullptr) return;
  std::optional<fs::path> root = default_root;
  if (context.config.app_folder_root) root = context.config.app_folder_root->root;
  if (!root) return;
  const fs::path folder = mvd::config::AppFolderRoot{*root}.cache() / "mesa";
  if (auto made = mvd::platform::make_private_tree(folder); !made) {
    std::fprintf(stderr, "mvd: shader cache folder not prepared: %s\n", made.message().c_str());
    return;
  }
  ::setenv("MESA_SHADER_CACHE_DIR", folder.c_str(), 1);
}

// The window's handle as command bodies receive it.
struct WindowAppHandle final : mvd::ipc::AppHandle {
  explicit WindowAppHandle(mvd::shell::AppHandle h) : shell(std::move(h)) {}
  mvd::shell::AppHandle shell;
};

// What the exit of the application stops, in order: workspace terminals
// and previews (they join here with their subsystem), the closing flag that
// keeps any new model start from beginning, then every local model server,
// whatever that stop reports, and the generation monitors that watched
// them. Nothing is saved here.
void on_exit_event() {
  mvd::workspace::close_all_terminals();
  mvd::raise_app_closing();
  mvd::workspace::stop_all_previews();
  (void)mvd::local_runtime_stop();
  mvd::stop_generation_monitors();
}

}  // namespace

int run_app(int argc, char** argv, const StartHooks& hooks) {
  // Two malloc arenas: each of the run time's workers would otherwise keep
  // an arena of its own, several megabytes held at idle for a few requests.
  mallopt(M_ARENA_MAX, 2);
  bool prepare_mode = false;
  for (int i = 0; i < argc; ++i)
    if (argv[i] != nullptr && std::string_view(argv[i]) == kPrepareStorageSwitch) prepare_mode = true;

  if (auto checked = mvd::resolve_installation_data_dir(); !checked) return fail_storage(checked.message(), prepare_mode);
  if (prepare_mode) return 0;
  // Before the first read or write in the data folder: a second program
  // there would undo the first one's half-done changes.
  if (auto refused = mvd::hold_data_dir_lock(mvd::DataDirHolder::Window)) {
    mvd::shell::show_start_error_box("Mirvalde", refused->text);
    return kExitStorage;
  }

  ContextJob job;
  if (hooks.adjust_context_texts) hooks.adjust_context_texts(job.texts);
  if (int rc = build_context(job); rc != 0) return rc;
  mvd::config::AppContext context = std::move(*job.context);
  place_shell_folders(context);
  std::optional<fs::path> default_root;
  if (auto dir = mvd::app_data_dir()) default_root = *dir / mvd::config::kIdentifier;
  place_shader_cache(context, default_root);
  // The history is read while the window and its page start; the page's
  // first load takes it.
  mvd::prefetch_history();

  mvd::RunTime run_time;
  mvd::ipc::CommandRegistry registry;
  mvd::ipc::bind_product_commands(registry, run_time);
  mvd::ipc::recover_interrupted_work();
  auto dispatcher = std::make_unique<mvd::ipc::Dispatcher>(registry, run_time);
  auto window_handle = std::make_shared<std::shared_ptr<WindowAppHandle>>();

  mvd::shell::UpdaterService updater;
  updater.settings = mvd::config::builtin_updater_settings();

  mvd::shell::ShellBuilder builder(std::move(context));
  builder
      .setup([window_handle, &hooks, &dispatcher](mvd::shell::AppHandle handle) {
        // The embedded browser keeps this handle for its views and events.
        mvd::browser::register_browser_app(mvd::shell::make_tab_views(handle, hooks.tab_views));
        *window_handle = std::make_shared<WindowAppHandle>(std::move(handle));
        if (hooks.window_ready) hooks.window_ready(*dispatcher, *window_handle);
      })
      .file_dialogs()
      .updater(std::move(updater))
      .invoke_handler([&dispatcher, window_handle](mvd::shell::PageCall call, mvd::shell::CallReply reply) {
        mvd::ipc::CommandCall c = call.args ? mvd::ipc::command_call_from_json(std::move(call.name), &*call.args)
                                            : mvd::ipc::command_call_from_json(std::move(call.name), call.args_json);
        c.responder = mvd::ipc::CommandResponder([reply](mvd::ipc::CommandAnswer answer) {
          const std::string members = mvd::ipc::envelope_members(answer);
          if (answer.ok) reply.succeed(std::move(answer.json), members);
          else reply.fail_json(std::move(answer.json), members);
        });
        c.app = *window_handle;
        dispatcher->dispatch_or_reject(std::move(c));
        return true;
      });
  if (default_root) builder.default_folder_root(*default_root);
  if (hooks.configure_shell) hooks.configure_shell(builder);

  auto shell = builder.build();
  if (!shell) {
    std::fprintf(stderr, "error while running Mirvalde: %s\n", shell.message().c_str());
    return kExitFatal;
  }
  if (hooks.shell_built) hooks.shell_built(**shell);
  const int code = (*shell)->run([](mvd::shell::RunEvent event) {
    if (event == mvd::shell::RunEvent::Exit) on_exit_event();
  });
  dispatcher.reset();
  run_time.shutdown();
  return code;
}

}  // namespace mvd::start
