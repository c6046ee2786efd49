/*
 * Binds loading and saving of the project list to their command names; the save receives the whole
 * list as its `store` argument.
 */
#include "workspace/projects/workspace_projects_commands.hpp"

#include "workspace/projects/workspace_projects.hpp"

namespace mvd::ipc {

void bind_workspace_projects_commands(CommandRegistry& r) {
  using namespace mvd::workspace;
  r.bind("workspace_projects_load", [] { return workspace_projects_load(); });
  r.bind("workspace_projects_save", [](Projects store) { return workspace_projects_save(store); },
         arg<Projects>("store"));
}

}  // namespace mvd::ipc
