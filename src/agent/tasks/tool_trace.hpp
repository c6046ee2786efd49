// ToolTrace: one handled tool call of an agent task, kept in call order by
// the tool loop. The read proofs search `excerpt`, the text the call showed
// the model; it stays in memory and is never written out.
#pragma once

#include <cstdint>
#include <string>

#include "records/codec/codec.hpp"

namespace mvd {

struct ToolTrace {
  std::string tool;        // the tool name of the call
  std::string arguments;   // the argument description, at most 500 bytes
  std::string status;      // "ok", "rejected", "approval", ...
  std::string request_id;
  std::string task_id;
  std::string note;        // for reads, the read note ("sha256=...;coverage=...")
  std::string excerpt;     // the output text handed to the model
  std::uint32_t bytes = 0; // bytes reported by the local read steps, else 0

  friend bool operator==(const ToolTrace&, const ToolTrace&) = default;

  // The JSON form: `bytes` comes before `note`, and `excerpt` is left out.
  static constexpr auto json_fields() {
    return codec::record<ToolTrace>(
        "ToolTrace", codec::field("tool", &ToolTrace::tool), codec::field("arguments", &ToolTrace::arguments),
        codec::field("status", &ToolTrace::status), codec::field("request_id", &ToolTrace::request_id),
        codec::field("task_id", &ToolTrace::task_id), codec::field("bytes", &ToolTrace::bytes),
        codec::field("note", &ToolTrace::note));
  }
};

}  // namespace mvd
