#include "remote/ssh/ssh_commands.hpp"

#include <string>

#include "ipc/decoded_commands.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd::ipc {

// Every command here is synchronous and none consults the local-only lock:
// they only touch this computer's profile file and Secret Service.
void bind_ssh_commands(CommandRegistry& r, RunTime& /*run_time*/) {
  r.bind("ssh_profiles", [] { return ssh_profiles_command(); });
  r.bind("ssh_profile_save", [](const SshDraft& draft) { return ssh_profile_save(draft); }, arg<SshDraft>("draft"));
  r.bind("ssh_profile_delete", [](const std::string& id) { return ssh_profile_delete(id); }, arg<std::string>("id"));
  r.bind("ssh_activate", [](const std::string& workspace) { return ssh_activate(workspace); },
         arg<std::string>("workspace"));
  r.bind("ssh_disconnect", [](const std::string& id) { return ssh_disconnect(id); }, arg<std::string>("id"));
  bind_ssh_trust(r, [](const std::string& id, const std::string& fingerprint, bool replace) {
    return ssh_trust(id, fingerprint, replace);
  });
}

}  // namespace mvd::ipc
