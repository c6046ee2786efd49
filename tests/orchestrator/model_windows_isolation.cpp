// What the process learnt of models' windows (the role context table, the
// figures Ollama and the endpoints gave) is fresh for every test, also when
// the whole executable runs in one process.
#include "models/context/role_context_table.hpp"
#include "runtime/clients/model_window.hpp"
#include "support/reset_between_tests.hpp"

namespace mvd {
namespace {

void forget_model_windows() {
  clear_model_windows_for_tests();
  clear_role_contexts_for_tests();
}

const test::ResetBetweenTests<forget_model_windows> kFreshModelWindows;

}  // namespace
}  // namespace mvd
