// mvd-ipc: the program's dispatcher without a window. It reads JSON lines on
// standard input and answers each on standard output (see
// ipc/line_driver.hpp), through the same table, bodies and threads as the
// window. The data folder is the one the program resolves, so MVD_DATA_DIR
// points it at a scratch folder for tests and scripts.
#include <cstdio>
#include <iostream>
#include <string_view>

#include "app/run_time.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/line_driver.hpp"
#include "product/product_commands.hpp"
#include "serve.hpp"

namespace {

int usage() {
  std::fputs("usage: mvd-ipc < requests\n"
             "  one JSON request a line: {\"id\":1,\"cmd\":\"name\",\"args\":{...}}\n"
             "       mvd-ipc --serve [--dialog-answer PATH]\n"
             "  serves the page and a bridge to the commands on 127.0.0.1; prints its address;\n"
             "  the window's open dialog, which has no window here, answers PATH\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool serve = argc >= 2 && std::string_view(argv[1]) == "--serve";
  mvd::tools::ServeOptions options;
  if (serve && argc == 4 && std::string_view(argv[2]) == "--dialog-answer") options.dialog_answer = argv[3];
  else if (argc > 1 && !(serve && argc == 2)) return usage();
  if (serve) mvd::tools::block_stop_signals();  // before any thread starts

  mvd::RunTime run_time;
  mvd::ipc::CommandRegistry registry;
  mvd::ipc::bind_product_commands(registry, run_time);
  int rc = 0;
  {
    mvd::ipc::Dispatcher dispatcher(registry, run_time);
    if (serve) rc = mvd::tools::serve_page(dispatcher, stdout, options);
    else mvd::ipc::run_line_driver(dispatcher, std::cin, stdout);
  }
  run_time.shutdown();
  return rc;
}
