// An async command whose body is one job of the blocking pool and which
// never answers an error: a job that breaks down (an unexpected fault in
// it, or its cancellation by the run time) answers fallback(the run time's
// description of it) as a value. The arguments are read on the worker and
// moved into the job, as with CommandRegistry::bind_blocking.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"

namespace mvd::ipc {

template <class Fallback, class Body, class... Specs>
void bind_blocking_with_fallback(CommandRegistry& registry, std::string_view name, RunTime& run_time, Fallback fallback,
                                 Body body, Specs... specs) {
  using T = std::decay_t<std::invoke_result_t<Body&, typename Specs::type...>>;
  auto shared_body = std::make_shared<const Body>(std::move(body));
  registry.bind_deferred<T>(
      name,
      [&run_time, shared_body, fallback](Reply<T> reply, typename Specs::type... values) {
        run_time.spawn_blocking([shared_body, ... values = std::move(values)]() mutable {
          return (*shared_body)(std::move(values)...);
        },
                                [reply, fallback](JobOutcome<T> outcome) {
                                  if (outcome.ok()) reply(std::move(outcome.value()));
                                  else reply(fallback(outcome.breakdown()));
                                });
      },
      specs...);
}

}  // namespace mvd::ipc
