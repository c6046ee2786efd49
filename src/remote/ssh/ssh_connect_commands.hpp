// The connection test and the connect command behind a profile's "Tester"
// and "Connecter" buttons. Both read the profile list afresh, check
// local-only mode before anything else, and run one connect-and-close probe
// on the calling thread (they are bound as blocking commands). Only
// ssh_connect writes the connected map; no connection stays open.
#pragma once

#include <string>

#include "platform/result.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_session.hpp"

namespace mvd {

// The probe's report whatever its verdict; an error for local-only mode, an
// unknown id ("ssh.profile_invalid") or a probe that gave no report. Without
// a trusted fingerprint no secret is read and nothing is offered.
Result<SshConnectionTest> ssh_test(const std::string& id);

// The profile's view, marked connected, after a probe whose report is ok;
// a report that is not ok marks the profile disconnected and fails with its
// message; a secret or probe error fails and leaves the map alone.
Result<SshProfileView> ssh_connect(const std::string& id);

}  // namespace mvd
