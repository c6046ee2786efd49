// The validation preview: one page of a workspace served, for the whole
// process, by a loopback server of its own that injects the frame script
// (error and dialog capture, closed network, the fixed test actions), and
// the guard that authorises each action the page sends that frame.
//
// One slot holds the open preview; its mutex is taken by open, close and
// authorise, never by the server thread, which serves one connection at a
// time from its own copy of the workspace text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/command_registry.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::workspace {

struct BrowserAuthorization {
  std::string origin;
  std::string url;
  bool arbitrary_browser_js = false;

  static constexpr auto json_fields() {
    using B = BrowserAuthorization;
    return codec::record<B>("BrowserAuthorization", codec::field("origin", &B::origin), codec::field("url", &B::url),
                            codec::field("arbitrary_browser_js", &B::arbitrary_browser_js));
  }
};

struct BrowserActionVerdict {
  bool ok = false;
  std::string reason;
  std::string conversation_id;
  // The reason's code (refusal::kPreviewClosed, ...), which the page acts
  // on; written after the other keys, only when there is one.
  std::string code;

  static constexpr auto json_fields() {
    using V = BrowserActionVerdict;
    return codec::record<V>("BrowserActionVerdict", codec::field("ok", &V::ok), codec::field("reason", &V::reason),
                            codec::field("conversation_id", &V::conversation_id),
                            codec::defaulted("code", &V::code).omit_if_empty());
  }
};

Result<BrowserAuthorization> preview_open(std::string_view workspace, std::string_view relative,
                                          std::string_view conversation_id, std::string_view request_id,
                                          std::string_view task_id);
void preview_close();

BrowserActionVerdict browser_authorize(std::string_view action, std::string_view element_ref, std::string_view key,
                                       std::string_view request_id, std::string_view activity);

// The policy of one action: the refusal text, or none.
std::optional<std::string> check_browser_action(std::string_view action, std::string_view state,
                                                std::uint32_t action_count, std::int64_t seconds_open);

// The script block put into every served page.
std::string_view preview_frame_script();

// The monotonic clock of the slot (tests move it).
void set_preview_clock(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace mvd::workspace

namespace mvd::ipc {

void bind_preview_commands(CommandRegistry& registry);

}  // namespace mvd::ipc
