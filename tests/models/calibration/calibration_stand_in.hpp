// The scripted HTTP peer as the managed llama-server, for the calibration
// tests: started by the real launcher, it answers /props with the context
// it was launched with (or a chosen one) and /slots with an empty list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/launch_fixture.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

// The scripted peer as the managed llama-server; /props reports the
// launch's context, or `reported` when given.
inline void use_calibration_stand_in(const std::filesystem::path& data, ScopedEnv& env,
                                   std::optional<std::uint32_t> reported = std::nullopt) {
  const std::filesystem::path runtime = data / "stand-in";
  RuntimePackage package(runtime);
  const std::string props = reported ? "printf '{\"n_ctx\":" + std::to_string(*reported) + "}'"
                                     : std::string("printf '{\"n_ctx\":%s}' \"$ctx\"");
  package.main_executable(
      "llama-server",
      std::string("#!/bin/sh\n"
                  "here=$(dirname \"$0\")\n"
                  "case \"$1\" in\n"
                  "  --help) cat \"$here/help.txt\"; exit 0;;\n"
                  "  --list-devices) echo 'Available devices:'; exit 0;;\n"
                  "esac\n"
                  "port=''; ctx=''\n"
                  "while [ $# -gt 0 ]; do\n"
                  "  case \"$1\" in --port) port=\"$2\"; shift;; --ctx-size) ctx=\"$2\"; shift;; esac\n"
                  "  shift\n"
                  "done\n") +
          props + " > \"$here/props-$port.json\"\nexec '" + MVD_HTTP_PEER +
          "' --stand-in agent --port \"$port\" --until-killed --script \"$here/script.json\" "
          "--route /props \"$here/props-$port.json\" --route /slots \"$here/slots.json\" < /dev/null\n");
  package.write_manifest();
  write_file(runtime / "help.txt", kFakeHelp);
  write_file(runtime / "script.json", "[]");
  write_file(runtime / "slots.json", "[]");
  env.set("MVD_MANAGED_RUNTIME_DIR", runtime.string());
}

}  // namespace mvd::test
