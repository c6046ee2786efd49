#include "remote/ssh/ssh_commands.hpp"

#include <string>

#include "ipc/decoded_commands.hpp"
#include "remote/ssh/ssh_connect_commands.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd::ipc {

// The profile commands are synchronous and none consults the local-only
// lock: they only touch this computer's profile file and Secret Service.
// ssh_test and ssh_connect reach the server, each on a blocking job.
void bind_ssh_commands(CommandRegistry& r, RunTime& run_time) {
  r.bind("ssh_profiles", [] { return ssh_profiles_command(); });
  r.bind("ssh_profile_save", [](const SshDraft& draft) { return ssh_profile_save(draft); }, arg<SshDraft>("draft"));
  r.bind("ssh_profile_delete", [](const std::string& id) { return ssh_profile_delete(id); }, arg<std::string>("id"));
  r.bind("ssh_activate", [](const std::string& workspace) { return ssh_activate(workspace); },
         arg<std::string>("workspace"));
  r.bind("ssh_disconnect", [](const std::string& id) { return ssh_disconnect(id); }, arg<std::string>("id"));
  bind_ssh_trust(r, [](const std::string& id, const std::string& fingerprint, bool replace) {
    return ssh_trust(id, fingerprint, replace);
  });
  r.bind_blocking("ssh_test", run_time, [](const std::string& id) { return ssh_test(id); }, arg<std::string>("id"));
  r.bind_blocking("ssh_connect", run_time, [](const std::string& id) { return ssh_connect(id); },
                  arg<std::string>("id"));
}

}  // namespace mvd::ipc
