// Outputs as the inspection run hands them to the parser.
#pragma once

#include <optional>
#include <string>

#include "remote/admin/inspection_parsing.hpp"

namespace mvd::test {

inline InspectionOutput output(RemoteCommandId id, std::string out, std::string err = "",
                               std::optional<std::uint32_t> status = 0u) {
  InspectionOutput o;
  o.command_id = id;
  o.output = RemoteCommandOutput{std::move(out), std::move(err), status};
  return o;
}

inline InspectionOutput timed_out(RemoteCommandId id) {
  InspectionOutput o;
  o.command_id = id;
  o.output.exit_status.reset();
  o.timed_out = true;
  return o;
}

}  // namespace mvd::test
