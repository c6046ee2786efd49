#pragma once
// Opens an SSH session for a saved profile, with the connected marks every
// admin road keeps: a report or a missing profile or secret marks the
// profile disconnected; a plain message (local-only mode included) leaves
// the mark.
#include <functional>
#include <string>

#include "platform/result.hpp"
#include "remote/ssh/ssh_session.hpp"

namespace mvd {

Result<SshSession> open_profile_session(const std::string& id, const std::function<bool()>& stop = {});

}  // namespace mvd
