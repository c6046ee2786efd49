/*
 * Small lookups over GPU rows and instance records, without state of their own; several return
 * views or pointers into the caller's data.
 */
#include "planning/launch_helpers.hpp"

#include <algorithm>

namespace mvd::planning {

// An empty id list gives true, so callers that need a card must check for that themselves.
bool all_cuda_devices(const std::vector<std::string>& ids, const std::vector<PlanGpu>& devices) {
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const PlanGpu& d) { return d.id == id && d.usable && d.backend == "cuda"; });
  });
}

// Keeps the order of the ids and skips unknown ones; a repeated id gives its row twice. The
// pointers are valid while `devices` lives unchanged.
std::vector<const PlanGpu*> devices_for_ids(const std::vector<std::string>& ids, const std::vector<PlanGpu>& devices) {
  std::vector<const PlanGpu*> out;
  for (const auto& id : ids) {
    const auto d = std::find_if(devices.begin(), devices.end(), [&](const PlanGpu& g) { return g.id == id; });
    if (d != devices.end()) out.push_back(&*d);
  }
  return out;
}

std::vector<std::string> device_ids(const std::vector<PlanGpu>& devices) {
  std::vector<std::string> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

// "cuda0" gives "cuda" and "0" gives an empty view, both into the caller's text.
std::string_view leading_ascii_letters(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= 'A' && text[n] <= 'Z') || (text[n] >= 'a' && text[n] <= 'z'))) ++n;
  return text.substr(0, n);
}

// Indices come out ascending and go stale once records are inserted or removed.
std::vector<std::size_t> matching_instance_indices(const std::vector<InstanceRecord>& records,
                                                   const std::function<bool(const InstanceRecord&)>& test) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (test(records[i])) out.push_back(i);
  return out;
}

}  // namespace mvd::planning
