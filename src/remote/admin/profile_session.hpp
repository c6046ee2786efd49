#pragma once
// Opens an SSH session for a saved profile, with the connected marks every
// admin road keeps: a report or a missing profile or secret marks the
// profile disconnected; a plain message (local-only mode included) leaves
// the mark.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "remote/admin/admin_plans.hpp"
#include "remote/ssh/ssh_session.hpp"

namespace mvd {

Result<SshSession> open_profile_session(const std::string& id, const std::function<bool()>& stop = {});

// One step of a run under its own limit from now: its output, or, once the
// limit passed, a timed-out entry with empty texts and no exit status.
StepOutput run_session_step(SshSession& session, std::string_view command, std::string_view input,
                            std::chrono::seconds limit);

}  // namespace mvd
