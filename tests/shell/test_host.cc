// mvd-test-host: the application as the window tests run it. It starts
// exactly as mirvalde does, plus the test switches the product never reads:
// MVD_TEST_BREAK_CONTEXT (an unparsable version makes building the context
// fail), MVD_TEST_UPDATER_ENDPOINT and MVD_TEST_UPDATER_PUBKEY (with either,
// the updater's settings are these alone instead of the build's),
// MVD_TEST_UPDATE_TARGET (the program file an install replaces; without it
// none) and the scripted check of test_check.hpp.
#include "config/app_context.hpp"
#include "platform/environment.hpp"
#include "start/app_start.hpp"
#include "test_check.hpp"
#include "updater/update_install.hpp"
#include "updater/update_settings.hpp"

int main(int argc, char** argv) {
  mvd::start::StartHooks hooks;
  const auto endpoint = mvd::platform::env_bytes("MVD_TEST_UPDATER_ENDPOINT");
  const auto pubkey = mvd::platform::env_bytes("MVD_TEST_UPDATER_PUBKEY");
  if (endpoint || pubkey) {
    mvd::json::Object section;
    if (endpoint) section.set("endpoints", mvd::json::Value(mvd::json::Array{mvd::json::Value(*endpoint)}));
    if (pubkey) section.set("pubkey", mvd::json::Value(*pubkey));
    mvd::updater::set_updater_settings_source([section = mvd::json::Value(std::move(section))] { return section; });
  }
  const auto target = mvd::platform::env_bytes("MVD_TEST_UPDATE_TARGET");
  mvd::updater::set_update_install_target(target ? std::optional<std::filesystem::path>(*target) : std::nullopt);
  if (mvd::platform::env_bytes("MVD_TEST_BREAK_CONTEXT"))
    hooks.adjust_context_texts = [](mvd::config::ContextTexts& texts) { texts.version = "not-a-version"; };
  hooks.configure_shell = [](mvd::shell::ShellBuilder& builder) { mvd::shell::configure_test_shell(builder); };
  hooks.shell_built = [](mvd::shell::WindowShell& shell) { mvd::shell::arm_test_check(shell); };
  return mvd::start::run_app(argc, argv, hooks);
}
