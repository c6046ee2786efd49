#include "remote/admin/profile_session.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "app/message_catalog.hpp"
#include "remote/ssh/remote_command.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {

Result<SshSession> open_profile_session(const std::string& id, const std::function<bool()>& stop) {
  const std::vector<SshProfile> profiles = load_ssh_profiles(ssh_profiles_path());
  const auto profile =
      std::find_if(profiles.begin(), profiles.end(), [&](const SshProfile& p) { return p.id == id; });
  if (profile == profiles.end()) {
    set_ssh_connected(id, false);
    return fail(i18n_translate("ssh.disconnected"));
  }
  auto secret = ssh_auth_error_disconnect(profile_secret_for_connection(*profile), id);
  if (!secret) return std::move(secret).error();
  SshConnectOptions options;
  options.stop = stop;
  SshConnectResult connected = connect_ssh_session(*profile, secret.value(), true, options);
  if (auto* failure = std::get_if<SshConnectFailure>(&connected)) {
    if (failure->is_report()) set_ssh_connected(id, false);
    return fail(failure->text());
  }
  return std::move(std::get<SshSession>(connected));
}

StepOutput run_session_step(SshSession& session, std::string_view command, std::string_view input,
                            std::chrono::seconds limit) {
  RemoteCommandRun ran = run_ssh_command(session, command, input, std::chrono::steady_clock::now() + limit);
  StepOutput entry;
  if (ran.abandoned) entry.timed_out = true;
  else entry.output = std::move(ran.output);
  return entry;
}

}  // namespace mvd
