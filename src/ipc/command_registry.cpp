/*
 * Holds one handler per command, in an array indexed by the command's place in the table. The bind
 * functions end in add, which checks the name and the kind of binding before storing. invoke then
 * runs the stored handler on the calling thread, with an application handle and a notice scope in
 * place.
 */
#include "ipc/command_registry.hpp"

#include "ipc/run_time.hpp"

namespace mvd::ipc {
namespace detail {

void binding_mistake(std::string_view name, const char* what) {
  // A wrong binding is a programming error that every start-up would hit.
  std::fprintf(stderr, "mirvalde: cannot bind command %.*s: %s\n", static_cast<int>(name.size()), name.data(), what);
  // add relies on this not returning: it dereferences info right after the check for an unknown
  // name.
  std::abort();
}

std::string unmanaged_text(const CommandInfo& info) {
  std::string out = "command ";
  out += info.name;
  out += " needs a value that start-up did not register";
  return out;
}

std::string fault_text_of(const CommandInfo& info, std::exception_ptr fault) {
  return unexpected_fault_text(info, fault_reason(fault));
}

}  // namespace detail

void CommandRegistry::add(std::string_view name, Handler handler, Binding binding) {
  const CommandInfo* info = find_command(name);
  if (!info) detail::binding_mistake(name, "no such command in the table");
  if (handlers_[command_index(*info)]) detail::binding_mistake(name, "already bound");
  // Direct takes both sync and async commands; the other bindings each accept exactly one kind.
  switch (binding) {
    case Binding::Direct:
      if (info->kind == CommandKind::Decoded) detail::binding_mistake(name, "its arguments are read by the dispatcher (bind_decoded)");
      break;
    case Binding::Decoded:
      if (info->kind != CommandKind::Decoded) detail::binding_mistake(name, "not a dispatcher-decoded command");
      break;
    case Binding::Deferred:
      if (info->kind != CommandKind::Async) detail::binding_mistake(name, "only an async command can answer later");
      break;
    case Binding::SyncDeferred:
      if (info->kind != CommandKind::Sync) detail::binding_mistake(name, "not a sync command");
      break;
  }
  handlers_[command_index(*info)] = std::move(handler);
}

void CommandRegistry::invoke(const CommandInfo& info, CommandCall& call) const {
  static const std::shared_ptr<AppHandle> bare_app = std::make_shared<AppHandle>();
  // Decoding app_arg dereferences call.app, so it must not be null here.
  if (!call.app) call.app = bare_app;
  // The command must be bound (see is_bound): calling an empty std::function throws, outside the
  // handler's own guard.
  const Handler& h = handlers_[command_index(info)];
  CallContext ctx{info, managed_};
  AnswerNoticeScope notices(call.responder);
  h(call, ctx);
}

}  // namespace mvd::ipc
