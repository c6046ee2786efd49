// The process's role context table, emptied when a test starts and ends:
// the tests of the suite share one process and record sizes for one model.
#pragma once

#include "models/context/role_context_table.hpp"

namespace mvd::test {

struct ClearedRoleContexts {
  ClearedRoleContexts() { clear_role_contexts_for_tests(); }
  ~ClearedRoleContexts() { clear_role_contexts_for_tests(); }
  ClearedRoleContexts(const ClearedRoleContexts&) = delete;
  ClearedRoleContexts& operator=(const ClearedRoleContexts&) = delete;
};

}  // namespace mvd::test
