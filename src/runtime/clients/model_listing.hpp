// Which models the runtime of a role can serve, and whether it answers at
// all: one RuntimeModelList per listing, for the front role, a named role
// or the selection's top-level runtime ("Tester la connexion"). A listing
// never fails because of a server or of the configuration: the state and
// the detail say what went wrong; only an unreadable selection fails the
// command. In local-only mode a remote endpoint is never contacted.
// A listing never starts the managed local runtime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

class RunTime;
struct RuntimeStore;
namespace ipc {
class CommandRegistry;
}

struct RuntimeModelList {
  std::string runtime_id;
  std::string state;
  std::vector<std::string> models;
  std::string detail;
  // What the detail says failed, for whoever decides on it (a net.* code
  // for an exchange with the runtime); empty when nothing is coded.
  std::string code;

  static constexpr auto json_fields() {
    using L = RuntimeModelList;
    return codec::record<L>("RuntimeModelList", codec::field("runtime_id", &L::runtime_id),
                            codec::field("state", &L::state), codec::field("models", &L::models),
                            codec::field("detail", &L::detail), codec::field("code", &L::code));
  }
  friend bool operator==(const RuntimeModelList&, const RuntimeModelList&) = default;
};

// The listing state of the managed local runtime's status: "starting" is
// "loading", "crashed" and "error" are "unavailable", anything else "no_models".
std::string local_listing_state(std::string_view status_state);

// Blocking: asks the store's runtime for its models.
RuntimeModelList list_runtime_models(const RuntimeStore& store);

// The bodies of runtime_models_refresh, runtime_models_for_role and
// runtime_connection_test.
Result<RuntimeModelList> runtime_models_refresh_body();
Result<RuntimeModelList> runtime_models_for_role_body(std::string_view role);
Result<RuntimeModelList> runtime_connection_test_body();

void bind_model_listing_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
