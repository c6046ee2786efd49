// TaskChangeSet::from_command_arg lives here, beside the IPC argument
// reader whose invalid-argument text it answers, so that the record itself
// stays free of the IPC layer.
#include <string>

#include "ipc/command_args.hpp"
#include "ipc/command_table.hpp"
#include "records/change_set.hpp"

namespace mvd {

Result<TaskChangeSet> TaskChangeSet::from_command_arg(std::string_view command, const json::Value& arguments) {
  const ipc::CommandInfo* info = ipc::find_command(command);
  if (!info) return Error("unknown command " + std::string(command));
  return ipc::read_command_arg<TaskChangeSet>(*info, kCommandArg, ipc::Payload(arguments));
}

}  // namespace mvd
