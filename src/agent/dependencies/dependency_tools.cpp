/*
 * Runs one dependency tool call and turns it into a DependencyToolOutcome. run_dependency_tool
 * puts the raw arguments and the workspace through a fixed chain of checks, and the first refusal
 * ends the call. A lookup then asks the registry for a concrete version, while an add or a remove
 * goes on to change(), which either runs it under a standing approval or queues it and ends the
 * task. Refusals travel as codes that rejected() turns into outcomes. Approvals and queued
 * requests are kept outside these functions and looked up by task.
 */
#include "agent/dependencies/dependency_tools.hpp"

#include <stop_token>
#include <utility>

#include "agent/dependencies/dependency_approval.hpp"
#include "agent/dependencies/dependency_checks.hpp"
#include "agent/dependencies/dependency_policy.hpp"
#include "agent/dependencies/registry_resolver.hpp"
#include "agent/tasks/task_activity.hpp"
#include "app/trace_log.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_paths.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
namespace code = dependency_code;

// Each name also needs its branch in run_dependency_tool: one added only here would pass
// is_dependency_tool and still end in the final refusal there.
constexpr std::string_view kToolNames[] = {"dependency_list", "dependency_info", "dependency_resolve",
                                           "dependency_add", "dependency_remove"};

constexpr std::string_view kCancelledCode = "CANCELLED";

struct ToolArguments {
  std::string ecosystem;
  std::string name;
  std::string version_policy;
};

// A missing key gives `absent`, but a key that holds only blanks gives "" after trimming: a
// version_policy of "  " does not turn into "latest".
std::string text_argument(const json::Value& arguments, std::string_view key, std::string_view absent) {
  const std::string* value = arguments.is_object() ? arguments.get_string(key) : nullptr;
  return value ? std::string(trim_unicode_space(*value)) : std::string(absent);
}

ToolArguments read_tool_arguments(const json::Value& arguments) {
  return ToolArguments{text_argument(arguments, "ecosystem", ""), text_argument(arguments, "name", ""),
                       text_argument(arguments, "version_policy", "latest")};
}

DependencyToolOutcome rejected(std::string_view c) { return dependency_rejection_outcome(c); }

// A wait the task's cancel ended is reported as cancelled, not as the
// network failure it looks like to the resolver.
Result<ResolvedPackage> resolve(const ToolArguments& args, const TaskControlPtr& control) {
  // The lambda ends the scope as soon as the lookup returns, so the token is tied to the control
  // for the wait alone.
  Result<ResolvedPackage> resolved = [&] {
    // A cancel raises the token, which ends the registry's HTTP exchange.
    CancelStopScope wait(control.get());
    return resolve_registry_package(args.ecosystem, args.name, args.version_policy, wait.token());
  }();
  // Only a failure is relabelled: a version that arrived although the task was cancelled is still
  // returned. Without a control the resolver's own code stands.
  if (!resolved && control && control->cancelled()) return Error(std::string(kCancelledCode));
  return resolved;
}

// The version document of an npm release; nothing on any failure.
std::optional<json::Value> npm_version_document(std::string_view name, std::string_view version,
                                                const TaskControlPtr& control) {
  // The scope must live until send_registry_request returns, or a cancel could no longer end the
  // wait.
  CancelStopScope wait(control.get());
  // "@types/node" at "20.1.0" gives a path ending in "/@types%2Fnode/20.1.0"; a bare slash in the
  // name would read as one more path segment.
  const std::string url = npm_registry_base_url() + "/" + encode_npm_package_path(name) + "/" + std::string(version);
  auto answer = send_registry_request(url, wait.token());
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto document = json::parse(answer->body);
  if (!document) return std::nullopt;
  return std::move(document).value();
}

// Makes an absent or unreadable manifest look like an empty one, both for the listing and for the
// architecture check of an add.
std::string manifest_text(const fs::path& folder, std::string_view ecosystem) {
  return read_manifest_if_file(folder / dependency_manifest_name(ecosystem)).value_or(std::string());
}

// A project without a readable manifest still answers "ok", with an empty message, so listing has
// no failure of its own once the checks have passed.
DependencyToolOutcome list_manifest(const fs::path& folder, const ToolArguments& args) {
  DependencyToolOutcome out;
  out.status = "ok";
  out.message = truncate_chars(manifest_text(folder, args.ecosystem), kDependencyListChars);
  return out;
}

// The version reported is the one the registry lookup settled on, not the policy asked for: a
// "latest" request answers with a concrete number. `bytes` counts the JSON text, so it has to be
// set after the message.
DependencyToolOutcome resolved_outcome(const ToolArguments& args, const ResolvedPackage& package) {
  json::Object object;
  object.set("ecosystem", json::Value(args.ecosystem));
  object.set("name", json::Value(args.name));
  object.set("registry", json::Value(registry_base_url(args.ecosystem)));
  object.set("scripts", json::Value(std::string(dependency_scripts_status(args.ecosystem))));
  object.set("version", json::Value(package.version));
  DependencyToolOutcome out;
  out.status = "ok";
  out.message = json::to_compact(json::Value(std::move(object)));
  out.bytes = static_cast<std::uint32_t>(out.message.size());
  return out;
}

// C1–C4: runs at once under a standing approval, else parks.
DependencyToolOutcome change(const fs::path& folder, const ToolArguments& args, std::string_view operation,
                             std::string version, std::string_view request_id, std::string_view task_id,
                             const TaskControlPtr& control) {
  // Filled by position with mostly plain strings, so two swapped entries would still compile; keep
  // the order in step with PendingDependencyRequest.
  PendingDependencyRequest request{std::string(request_id),
                                   std::string(task_id),
                                   workspace::path_text(folder),
                                   args.ecosystem,
                                   args.name,
                                   std::move(version),
                                   registry_base_url(args.ecosystem),
                                   std::string(operation)};
  // The approval is looked up for this task and this folder together, so one given for another
  // workspace does not let the change run here.
  if (has_dependency_approval(task_id, folder.string())) {
    // The run is always handed a control record; a call that came without one gets a fresh record
    // that nobody else can cancel.
    TaskControlPtr run_control = control ? control : std::make_shared<TaskControl>();
    auto done = run_dependency_change(request, folder, run_control);
    if (!done) return rejected(done.message());
    DependencyToolOutcome out;
    out.status = "ok";
    out.message = "installed " + request.package + " " + request.version;
    out.note = std::string(kInstalledNotePrefix) + request.package + " " + request.version;
    out.change_set = std::move(done->change_set);
    return out;
  }
  // Two separate lock holds: a request parked in between is listed too.
  PendingDependencyRegistry& pending = pending_dependency_registry();
  // Queued before the list is read, so that the note shown to the user includes this request
  // beside those the task parked earlier.
  pending.queue(request);
  const std::vector<PendingDependencyRequest> parked = pending.list(task_id);
  DependencyToolOutcome out;
  out.status = "approval";
  out.message = std::string(kDependencyApprovalMessage);
  out.note = dependency_approval_note(parked);
  out.stop_reason = std::string(kDependencyApprovalStop);
  // Parking ends the task instead of holding the thread until the user decides; the stop reason
  // tells this end from others.
  out.ends_task = true;
  return out;
}

}  // namespace

bool is_dependency_tool(std::string_view tool) {
  for (std::string_view name : kToolNames)
    if (tool == name) return true;
  return false;
}

std::optional<std::string> read_manifest_if_file(const fs::path& path) {
  return workspace::read_text_within_root(path.parent_path(), path);
}

std::string_view dependency_scripts_status(std::string_view ecosystem) {
  return ecosystem == "npm" ? "blocked" : "not-applicable";
}

// No requests give "[]", so the approval note remains a prefix followed by valid JSON.
std::string pending_requests_to_json(std::span<const PendingDependencyRequest> requests) {
  json::Array array;
  array.reserve(requests.size());
  for (const PendingDependencyRequest& r : requests) {
    json::Object object;
    object.set("ecosystem", json::Value(r.ecosystem));
    object.set("name", json::Value(r.package));
    object.set("operation", json::Value(r.operation));
    object.set("registry", json::Value(r.registry));
    object.set("scripts", json::Value(std::string(dependency_scripts_status(r.ecosystem))));
    object.set("version", json::Value(r.version));
    array.push_back(json::Value(std::move(object)));
  }
  return json::to_compact(json::Value(std::move(array)));
}

std::string dependency_approval_note(std::span<const PendingDependencyRequest> requests) {
  return std::string(kApprovalNotePrefix) + pending_requests_to_json(requests);
}

DependencyToolOutcome run_dependency_tool(std::string_view tool, const json::Value& arguments,
                                          std::string_view request_id, std::string_view task_id,
                                          std::string_view workspace, const TaskControlPtr& control) {
  // The shape of the arguments is checked before any value is read from them, and the texts are
  // checked before the workspace is looked at. When several things are wrong, this order decides
  // which code the model sees.
  if (auto refused = check_dependency_arguments(arguments)) return rejected(*refused);
  const ToolArguments args = read_tool_arguments(arguments);
  if (auto refused = dependency_source_rejection(args.name)) return rejected(*refused);
  if (auto refused = dependency_source_rejection(args.version_policy)) return rejected(*refused);
  auto policy = dependency_workspace_policy(workspace);
  if (!policy) return rejected(policy.message());
  const fs::path folder = std::move(policy).value();
  // The check's own result only says that there is a refusal; the code reported is the same for
  // each of its reasons.
  if (check_dependency_ecosystem(folder, args.ecosystem)) return rejected(code::kUnsupportedEcosystem);
  // Listing reads the manifest and uses no package name, so it alone is excused from the name
  // rules.
  if (tool != "dependency_list")
    if (auto refused = validate_dependency_name(args.ecosystem, args.name)) return rejected(*refused);

  if (tool == "dependency_list") return list_manifest(folder, args);

  if (tool == "dependency_resolve" || tool == "dependency_info") {
    record_task_activity(request_id, task_id, "dependency.resolving", args.name);
    auto resolved = resolve(args, control);
    // The message is the code itself, be it the resolver's or CANCELLED, which is why it can go
    // straight to rejected().
    if (!resolved) return rejected(resolved.message());
    // A lookup installs nothing, yet a package that needs its scripts is
    // one the task cannot go on with.
    if (resolved->install_scripts) return rejected(code::kInstallScriptRequired);
    return resolved_outcome(args, *resolved);
  }

  if (tool == "dependency_add") {
    record_task_activity(request_id, task_id, "dependency.resolving", args.name);
    auto resolved = resolve(args, control);
    if (!resolved) return rejected(resolved.message());
    const std::string manifest = manifest_text(folder, args.ecosystem);
    std::optional<json::Value> fetched;
    // The first check uses the metadata that came with the package document. Only when that would
    // refuse an npm package is its own version document fetched for a second opinion, so the usual
    // add costs one registry request and a doubtful one two.
    if (args.ecosystem == "npm" && check_dependency_architecture("npm", manifest, resolved->metadata))
      fetched = npm_version_document(args.name, resolved->version, control);
    // If the second request failed, this is the first metadata again and the refusal below stands:
    // a failed fetch never lets a package through.
    const json::Value& document = fetched ? *fetched : resolved->metadata;
    if (check_dependency_architecture(args.ecosystem, manifest, document))
      return rejected(code::kArchitectureIncompatible);
    // Checked after the architecture, so a package that fails both is reported as incompatible.
    if (resolved->install_scripts) return rejected(code::kInstallScriptRequired);
    return change(folder, args, "add", resolved->version, request_id, task_id, control);
  }

  if (tool == "dependency_remove") {
    // Refused before anything is parked, so the user is not asked to approve the removal of a
    // package the manifest does not declare.
    if (!manifest_declares_dependency(folder, args.ecosystem, args.name)) return rejected(code::kNotFound);
    record_task_activity(request_id, task_id, "dependency.resolving", args.name);
    // A removal asks the registry nothing, hence the empty version in its request.
    return change(folder, args, "remove", std::string(), request_id, task_id, control);
  }

  // Reached by a tool name without a branch above, though only after the same argument, workspace
  // and name checks.
  return rejected(code::kNoArbitraryCommand);
}

}  // namespace mvd
