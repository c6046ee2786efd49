/*
 * Turns each way of asking for a local model into a LaunchRequest and hands it to the launcher,
 * blocking until there is an endpoint or a failure. The saved instance records decide which
 * configuration is started; the live registry, read under its lock, tells which port a running
 * server has. The two asynchronous functions move the same blocking work to a job of the pool and
 * pass its result to their callback.
 */
#include "runtime/start_operations.hpp"

#include <algorithm>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "hardware/placement_store.hpp"
#include "ipc/run_time.hpp"
#include "models/context/role_context_table.hpp"
#include "platform/ascii_text.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_neighbours.hpp"
#include "runtime/local_launch.hpp"
#include "runtime/loopback_probes.hpp"

namespace mvd {

// The role matters only when the file has two or more saved records. Exactly one of them must then
// list it: with roles {chat} and {agent}, the role "coding" is looked up as "agent" and picks the
// second record, while {agent} and {agent}, or no match at all, fail. In the other cases the
// request carries no instance id.
Result<std::string> resolve_role_instance(const std::string& model_file, const std::string& role, bool allow_swap,
                                          bool is_restore, bool reuse_any_ready, bool try_anyway) {
  // Filled by position: here try_anyway stands before reuse_any_ready, the reverse of this
  // function's parameters. Both are bool, so a swap would compile unnoticed.
  LaunchRequest req{model_file, std::nullopt, allow_swap, is_restore, try_anyway, reuse_any_ready};
  if (!role.empty()) {
    const std::string wanted = role == "coding" ? "agent" : role;
    const auto records = instances_for_model(load_instance_records(), model_file);
    if (records.size() >= 2) {
      const auto serves = [&](const InstanceRecord& r) {
        return std::find(r.roles.begin(), r.roles.end(), wanted) != r.roles.end();
      };
      const auto first = std::find_if(records.begin(), records.end(), serves);
      // The test for end must come first, since first + 1 is valid only after a match. The second
      // search looks for another record with the same role, which would make the choice ambiguous.
      if (first == records.end() || std::find_if(first + 1, records.end(), serves) != records.end())
        return fail("Plusieurs instances de ce fichier. Choisis l'instance à lancer.");
      req.instance_id = first->id;
    }
  }
  return launch_local_instance(req);
}

Result<std::string> ensure_local_model_serving(const std::string& model_file, const std::string& role,
                                               bool reuse_any_ready) {
  // Failures returned by the launch pass through with their own text; only an exception is
  // replaced by the general message.
  try {
    return resolve_role_instance(model_file, role, false, false, reuse_any_ready);
  } catch (...) {
    return fail(i18n_translate("local.spawn_failed"));
  }
}

Result<std::string> launch_saved_instance(const std::string& model_file, bool allow_swap, bool is_restore) {
  return launch_local_instance(LaunchRequest{model_file, std::nullopt, allow_swap, is_restore, false, false});
}

std::optional<std::uint32_t> served_context_size(std::string_view model_file) {
  const std::string_view wanted = trim_white_space(model_file);
  // The port is copied out so that the registry lock is released before the probe, which would
  // otherwise hold up every other user of the registry.
  std::optional<std::uint16_t> port;
  {
    auto reg = lock_instance_registry();
    for (auto& e : reg.entries())
      if (platform::ascii_iequal(trim_white_space(e.model_file), wanted) && e.state == InstanceState::available && e.port != 0) {
        port = e.port;
        break;
      }
  }
  if (!port) return std::nullopt;
  auto size = probe_props_n_ctx(*port);
  // Only a size the server has reported is recorded; a probe without an answer leaves the record
  // as it was.
  if (size) record_active_context(model_file, *size);
  return size;
}

Result<std::uint16_t> launch_instance_for_calibration(const std::string& model_file, std::uint32_t context_tokens,
                                                      std::vector<std::string> extra_args) {
  // TRY returns a launch failure from here at once, so the lookup below runs only with an
  // endpoint.
  const std::string endpoint =
      TRY(launch_with_calibration_context(LaunchRequest{model_file, std::nullopt, true, false, false, false},
                                          context_tokens, std::move(extra_args)));
  // The server the launch answered with: an older one of the model may
  // still be ending.
  const auto key = model_path_key(model_file);
  auto reg = lock_instance_registry();
  // Trailing slashes are dropped on both sides, so an endpoint ending in "/" matches the same one
  // without it.
  for (auto& e : reg.entries())
    if (model_path_key(e.model_file) == key && e.state == InstanceState::available &&
        without_trailing_slashes(e.endpoint) == without_trailing_slashes(endpoint))
      return e.port;
  return fail(i18n_translate("local.spawn_failed"));
}

void ensure_local_model_running(RunTime& run_time, std::string model_file, std::string role, bool reuse_any_ready,
                                EndpointDone done) {
  run_time.spawn_blocking(
      [model_file = std::move(model_file), role = std::move(role), reuse_any_ready] {
        return ensure_local_model_serving(model_file, role, reuse_any_ready);
      },
      [done = std::move(done)](JobOutcome<Result<std::string>> outcome) {
        // A job that ended without a value still has to answer the caller, so it becomes an
        // ordinary failure result.
        done(outcome.ok() ? std::move(outcome.value()) : Result<std::string>(fail(i18n_translate("local.spawn_failed"))));
      });
}

void start_configured_instance(RunTime& run_time, std::string instance_id, bool try_anyway, EndpointDone done) {
  const auto records = load_instance_records();
  const auto it = std::find_if(records.begin(), records.end(), [&](const InstanceRecord& r) { return r.id == instance_id; });
  if (it == records.end()) {
    // An unknown id is answered on the calling thread, before this function returns and without a
    // job.
    done(fail(std::string(kUnknownInstanceText)));
    return;
  }
  // The request is built from the record before the job starts, because records and the iterator
  // into it end with this function.
  run_time.spawn_blocking(
      [req = LaunchRequest{it->model_file, it->id, true, false, try_anyway, false}] {
        return launch_local_instance(req);
      },
      [done = std::move(done)](JobOutcome<Result<std::string>> outcome) {
        done(outcome.ok() ? std::move(outcome.value()) : Result<std::string>(fail(outcome.breakdown())));
      });
}

}  // namespace mvd
