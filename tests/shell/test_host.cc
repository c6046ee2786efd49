// mvd-test-host: the application as the window tests run it. It starts
// exactly as mirvalde does, plus the test switches the product never reads:
// MVD_TEST_BREAK_CONTEXT (an unparsable version makes building the context
// fail) and the scripted check of test_check.hpp.
#include "config/app_context.hpp"
#include "platform/environment.hpp"
#include "start/app_start.hpp"
#include "test_check.hpp"

int main(int argc, char** argv) {
  mvd::start::StartHooks hooks;
  if (mvd::platform::env_bytes("MVD_TEST_BREAK_CONTEXT"))
    hooks.adjust_context_texts = [](mvd::config::ContextTexts& texts) { texts.version = "not-a-version"; };
  hooks.configure_shell = [](mvd::shell::ShellBuilder& builder) { mvd::shell::configure_test_shell(builder); };
  hooks.shell_built = [](mvd::shell::WindowShell& shell) { mvd::shell::arm_test_check(shell); };
  return mvd::start::run_app(argc, argv, hooks);
}
