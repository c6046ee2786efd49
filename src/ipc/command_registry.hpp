// mvd_ipc (src/ipc/): the command table, the dispatcher, argument decoding and
// the run time that async commands run on. Calls records and mvd_platform;
// every feature binds its commands through it.
//
// The bodies bound to command names. A feature module binds its bodies at
// start-up, naming each argument by its key in the order the body takes it:
//
//   registry.bind("privacy_set",
//                 [](bool enabled) -> Result<PrivacyLock> { ... },
//                 ipc::arg<bool>("enabled"));
//   registry.bind("saved_memory_save", save_memory,
//                 ipc::arg<std::optional<std::string>>("id"), ipc::arg<std::string>("scope"), ...);
//
// The command's kind comes from the table: a sync body runs on the command
// thread, an async one on a run-time worker; either way its arguments are
// read first, in order, and the first that fails answers the call and the
// body does not run. A body returns Result<T>, Result<void> or a plain value;
// a body that throws is answered with an error. An async body that hands
// work to the blocking pool takes a Reply<T> first and answers through it
// later (bind_deferred); one whose whole body is one blocking job binds
// with bind_blocking, and the job's result, or the run time's breakdown
// text, answers the call. Special arguments: app_arg gives the calling
// window's AppHandle, managed<T> a value registered with manage(). A name
// without a bound body is answered as unknown. Everything is bound and
// managed before the dispatcher starts; the registry is read-only after.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

#include "ipc/command_args.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"
#include "ipc/run_time.hpp"

namespace mvd::ipc {

// An argument read from the payload under key. T = std::optional<U> makes it
// optional (absent or null gives none).
template <class T>
struct Arg {
  using type = T;
  std::string_view key;
};
template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return Arg<T>{key};
}

// The special argument `app`: the calling window's application handle.
struct AppArg {};
inline constexpr AppArg app_arg{};

// A managed value registered at start-up (e.g. the pending update).
template <class T>
struct ManagedArg {};
template <class T>
inline constexpr ManagedArg<T> managed{};

// Values registered once at start-up and handed to bodies as special
// arguments. Filled before dispatching starts; read-only afterwards.
class ManagedValues {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    values_.emplace_back(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  T* find() const {
    for (const auto& [type, value] : values_)
      if (type == std::type_index(typeid(T))) return static_cast<T*>(value.get());
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> values_;
};

// The answer handle an async body receives when it finishes later.
template <class T>
class Reply {
 public:
  explicit Reply(CommandResponder responder) : responder_(std::move(responder)) {}
  void operator()(T outcome) const { answer_command(responder_, std::move(outcome)); }
  const CommandResponder& responder() const { return responder_; }

 private:
  CommandResponder responder_;
};

// What a handler sees besides the call.
struct CallContext {
  const CommandInfo& info;
  const ManagedValues& managed;
};

namespace detail {

[[noreturn]] void binding_mistake(std::string_view name, const char* what);
std::string unmanaged_text(const CommandInfo& info);
std::string fault_text_of(const CommandInfo& info, std::exception_ptr fault);

// Decoding one argument spec: an engaged value, or the call was answered.
template <class T>
std::optional<T> decode(const Arg<T>& spec, CommandCall& call, const CallContext& ctx) {
  Result<T> r = read_command_arg<T>(ctx.info, spec.key, call.payload);
  if (!r.ok()) {
    call.responder.fail(r.message());
    return std::nullopt;
  }
  return std::optional<T>(std::move(r).value());
}

inline std::optional<std::reference_wrapper<AppHandle>> decode(const AppArg&, CommandCall& call, const CallContext&) {
  return std::ref(*call.app);
}

template <class T>
std::optional<std::reference_wrapper<T>> decode(const ManagedArg<T>&, CommandCall& call, const CallContext& ctx) {
  T* value = ctx.managed.find<T>();
  if (!value) {
    call.responder.fail(unmanaged_text(ctx.info));
    return std::nullopt;
  }
  return std::ref(*value);
}

// Reads the specs from I on, in order, then calls done(values...).
template <std::size_t I, class Specs, class Done, class... Values>
void decode_in_order(const Specs& specs, CommandCall& call, const CallContext& ctx, Done& done, Values&&... values) {
  if constexpr (I == std::tuple_size_v<Specs>) {
    done(std::forward<Values>(values)...);
  } else {
    auto value = decode(std::get<I>(specs), call, ctx);
    if (!value) return;
    decode_in_order<I + 1>(specs, call, ctx, done, std::forward<Values>(values)..., std::move(*value));
  }
}

// Runs f, answering the call with an error if f throws.
template <class F>
void guarded(CommandCall& call, const CallContext& ctx, F&& f) {
  try {
    f();
  } catch (...) {
    call.responder.fail(fault_text_of(ctx.info, std::current_exception()));
  }
}

}  // namespace detail

class CommandRegistry {
 public:
  using Handler = std::function<void(CommandCall&, const CallContext&)>;

  // A sync or async command's body; returns what answer_command takes.
  template <class Body, class... Specs>
  void bind(std::string_view name, Body body, Specs... specs) {
    add(name, make_handler(std::move(body), std::tuple<Specs...>(specs...)), Binding::Direct);
  }

  // One of the commands whose arguments the dispatcher reads itself; the
  // helpers in decoded_commands.hpp fix their argument lists.
  template <class Body, class... Specs>
  void bind_decoded(std::string_view name, Body body, Specs... specs) {
    add(name, make_handler(std::move(body), std::tuple<Specs...>(specs...)), Binding::Decoded);
  }

  // An async command's body that answers later: body(Reply<T>, values...).
  // The Reply must be called once; a body that throws before it did is
  // answered with an error.
  template <class T, class Body, class... Specs>
  void bind_deferred(std::string_view name, Body body, Specs... specs) {
    add(name, replying_handler<T>(std::move(body), std::tuple<Specs...>(specs...)), Binding::Deferred);
  }

  // A sync command's body that answers later: body(Reply<T>, values...) runs
  // on the command thread, in order with the other sync calls, and may hand
  // the rest of its work elsewhere; the Reply must be called once.
  template <class T, class Body, class... Specs>
  void bind_sync_deferred(std::string_view name, Body body, Specs... specs) {
    add(name, replying_handler<T>(std::move(body), std::tuple<Specs...>(specs...)), Binding::SyncDeferred);
  }

  template <class T>
  void manage(std::shared_ptr<T> value) {
    managed_.manage(std::move(value));
  }

  // An async command whose body is one job of the blocking pool: the
  // arguments are read on a worker and moved into the job, and what the job
  // returns answers the call. A job that breaks down is answered with the
  // run time's description of it, or with on_breakdown(that description).
  template <class Body, class... Specs>
  void bind_blocking(std::string_view name, RunTime& run_time, Body body, Specs... specs) {
    bind_blocking_with_breakdown(name, run_time, [](const std::string& why) { return why; }, std::move(body), specs...);
  }
  template <class OnBreakdown, class Body, class... Specs>
  void bind_blocking_with_breakdown(std::string_view name, RunTime& run_time, OnBreakdown on_breakdown, Body body,
                                    Specs... specs) {
    auto shared_body = std::make_shared<const Body>(std::move(body));
    auto specs_tuple = std::tuple<Specs...>(specs...);
    Handler h = [&run_time, shared_body, on_breakdown, specs_tuple](CommandCall& call, const CallContext& ctx) {
      detail::guarded(call, ctx, [&] {
        auto done = [&](auto&&... values) {
          CommandResponder responder = call.responder;
          run_time.spawn_blocking(
              // The application handle is kept alive for as long as the job runs.
              [shared_body, app = call.app, ... values = std::move(values)]() mutable {
                using R = decltype((*shared_body)(std::move(values)...));
                if constexpr (std::is_void_v<R>) {
                  (*shared_body)(std::move(values)...);
                  return Result<void>();
                } else {
                  return (*shared_body)(std::move(values)...);
                }
              },
              [responder, on_breakdown](auto outcome) {
                if (!outcome.ok()) {
                  responder.fail(on_breakdown(outcome.breakdown()));
                  return;
                }
                answer_command(responder, std::move(outcome.value()));
              });
        };
        detail::decode_in_order<0>(specs_tuple, call, ctx, done);
      });
    };
    add(name, std::move(h), Binding::Deferred);
  }

  bool is_bound(const CommandInfo& info) const { return static_cast<bool>(handlers_[command_index(info)]); }

  // Runs the bound handler of info on the calling thread; it answers the call.
  void invoke(const CommandInfo& info, CommandCall& call) const;

 private:
  enum class Binding { Direct, Decoded, Deferred, SyncDeferred };

  template <class T, class Body, class Specs>
  static Handler replying_handler(Body body, Specs specs) {
    return [body = std::move(body), specs](CommandCall& call, const CallContext& ctx) {
      detail::guarded(call, ctx, [&] {
        auto done = [&](auto&&... values) { body(Reply<T>(call.responder), std::forward<decltype(values)>(values)...); };
        detail::decode_in_order<0>(specs, call, ctx, done);
      });
    };
  }

  template <class Body, class Specs>
  static Handler make_handler(Body body, Specs specs) {
    return [body = std::move(body), specs](CommandCall& call, const CallContext& ctx) {
      detail::guarded(call, ctx, [&] {
        auto done = [&](auto&&... values) {
          using R = decltype(body(std::forward<decltype(values)>(values)...));
          if constexpr (std::is_void_v<R>) {
            body(std::forward<decltype(values)>(values)...);
            answer_command(call.responder);
          } else {
            answer_command(call.responder, body(std::forward<decltype(values)>(values)...));
          }
        };
        detail::decode_in_order<0>(specs, call, ctx, done);
      });
    };
  }

  void add(std::string_view name, Handler handler, Binding binding);

  std::array<Handler, kCommandCount> handlers_;
  ManagedValues managed_;
};

}  // namespace mvd::ipc
