/*
 * Collects the back ends and the amd executable from one folder list; a failed executable lookup
 * leaves that field at its default.
 */
#include "runtime/runtime_package_facts.hpp"

#include "runtime/managed_runtime.hpp"

namespace mvd {

RuntimePackageFacts managed_runtime_package_facts() {
  const auto dirs = managed_runtime_search_dirs();
  RuntimePackageFacts facts;
  facts.backends = managed_runtime_available_backends(dirs);
  if (auto amd = managed_runtime_executable_for_backend(dirs, "amd")) facts.amd_executable = std::move(amd).value();
  return facts;
}

}  // namespace mvd
