/*
 * Reads a front turn's request through the codec's field table.
 */
#include "agent/front/front_records.hpp"

namespace mvd {

Result<FrontTurnRequest> FrontTurnRequest::from_command_arg(const json::Value& value) {
  return codec::from_value<FrontTurnRequest>(value);
}

}  // namespace mvd
