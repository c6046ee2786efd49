// The eight commands whose arguments the dispatcher reads itself. Their
// argument lists are fixed here; the owning subsystems bind their bodies
// through these helpers. They run on the command thread like sync bodies,
// with the same argument errors and the same form of answer. A command
// without arguments never looks at its payload.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ipc/command_registry.hpp"

namespace mvd::ipc {

// body(id, fingerprint, replace) -> the updated SSH profile
template <class Body>
void bind_ssh_trust(CommandRegistry& r, Body body) {
  r.bind_decoded("ssh_trust", std::move(body), arg<std::string>("id"), arg<std::string>("fingerprint"),
                 arg<bool>("replace"));
}

// body(mode, keep_front, keep_agent, keep_vision, preload) -> the residency view
template <class Body>
void bind_residency_save(CommandRegistry& r, Body body) {
  r.bind_decoded("residency_save", std::move(body), arg<std::string>("mode"), arg<bool>("keepFront"),
                 arg<bool>("keepAgent"), arg<bool>("keepVision"), arg<std::optional<bool>>("preload"));
}

// body(executable, model_file, developer_override) -> the local runtime status
template <class Body>
void bind_local_runtime_save(CommandRegistry& r, Body body) {
  r.bind_decoded("local_runtime_save", std::move(body), arg<std::string>("executable"), arg<std::string>("modelFile"),
                 arg<bool>("developerOverride"));
}

// body(update) -> the runtime settings view; Update is the settings-update
// record of the runtime selection, read whole by its own reader.
template <class Update, class Body>
void bind_runtime_settings_save(CommandRegistry& r, Body body) {
  r.bind_decoded("runtime_settings_save", std::move(body), arg<Update>("update"));
}

// body() -> the runtime settings view
template <class Body>
void bind_runtime_settings_get(CommandRegistry& r, Body body) {
  r.bind_decoded("runtime_settings_get", std::move(body));
}

// body() -> list of {model_file, phase, detail}; never fails
template <class Body>
void bind_local_role_phases(CommandRegistry& r, Body body) {
  r.bind_decoded("local_role_phases", std::move(body));
}

// body() -> {present, readable, message, conversations}
template <class Body>
void bind_conversations_recovery_status(CommandRegistry& r, Body body) {
  r.bind_decoded("conversations_recovery_status", std::move(body));
}

// body() -> the calibration status; never fails
template <class Body>
void bind_model_calibration_finish_stage(CommandRegistry& r, Body body) {
  r.bind_decoded("model_calibration_finish_stage", std::move(body));
}

}  // namespace mvd::ipc
