// Records that command results carry only to be shown: built natively,
// written as compact JSON for the page, never read back. Every key is
// written every time, in declared order; a missing value is `null`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"
#include "records/review_line.hpp"

namespace mvd {

// --- model catalog view ----------------------------------------------------------

// One downloadable file of a catalog model.
struct CatalogViewVariant {
  std::string file;
  std::string quant;
  // Sizes in bytes are 64-bit in these records because model files outgrow 32 bits: a file of
  // 5,000,000,000 bytes is already above the 32-bit maximum of 4,294,967,295.
  std::uint64_t bytes = 0;
  std::string fit;
  // A plain number with a zero default, not an optional: if the builder leaves it unset, the page
  // receives 0 rather than null.
  std::uint32_t context_auto = 0;
  bool installed = false;
  // Nothing in the record ties this path to `installed`, so whoever fills a variant has to set the
  // two together.
  std::string installed_path;

  // Pairs each JSON key with a pointer to the member that supplies its value. The key is the
  // quoted string, not the member's name: renaming a member leaves the JSON unchanged, while
  // editing the string changes what the page receives. The function is static and constexpr, so
  // the table needs no object and holds no values itself.
  static constexpr auto json_fields() {
    using V = CatalogViewVariant;
    // The first argument repeats the type's name as text. The compiler does not compare the two,
    // so a rename of the struct has to be carried over here by hand.
    return codec::record<V>("CatalogViewVariant", codec::field("file", &V::file), codec::field("quant", &V::quant),
                            codec::field("bytes", &V::bytes), codec::field("fit", &V::fit),
                            codec::field("context_auto", &V::context_auto), codec::field("installed", &V::installed),
                            codec::field("installed_path", &V::installed_path));
  }
};

// One catalog model, flattened for display: facts about the model, the values of one selected file
// and an optional-by-content companion file, and the full list of its files in `variants`.
struct CatalogViewModel {
  std::string catalog_id;
  std::string family;
  std::string display_name;
  std::string description_key;
  std::string repository;
  std::string parameter_class;
  std::uint32_t declared_context = 0;
  // Two independent lists: nothing here merges or compares them, so a role may stand in either, in
  // both or in neither.
  std::vector<std::string> candidate_roles;
  std::vector<std::string> observed_roles;
  // The selected file is described by copied values, not by an index into `variants`. Reordering
  // the variants therefore cannot make the selection point at the wrong file, but a change to the
  // chosen file's name, quant or size has to be made in both places.
  std::string selected_file;
  std::string selected_quant;
  std::uint64_t selected_bytes = 0;
  std::string companion_file;
  std::uint64_t companion_bytes = 0;
  // This flag belongs to the model entry and is separate from the `installed` flag of each
  // variant; neither is computed from the other here.
  bool installed = false;
  std::string installed_path;
  std::uint64_t missing_bytes = 0;
  std::string fit;
  std::uint32_t context_auto = 0;
  std::uint64_t estimated_ram_bytes = 0;
  std::uint64_t estimated_vram_bytes = 0;
  std::string license;
  std::string architecture;
  std::vector<std::string> usages;
  bool in_catalog = false;
  bool tools_proven = false;
  // Each entry is written through its own json_fields(), so a key added to CatalogViewVariant
  // appears inside every model without a change to this type.
  std::vector<CatalogViewVariant> variants;

  static constexpr auto json_fields() {
    using M = CatalogViewModel;
    // Kept by hand: a member added above without a field here still compiles and is silently
    // missing on the page. The fields stand in the same order as the members, so reading the two
    // lists side by side shows a gap.
    return codec::record<M>(
        "CatalogViewModel", codec::field("catalog_id", &M::catalog_id), codec::field("family", &M::family),
        codec::field("display_name", &M::display_name), codec::field("description_key", &M::description_key),
        codec::field("repository", &M::repository), codec::field("parameter_class", &M::parameter_class),
        codec::field("declared_context", &M::declared_context), codec::field("candidate_roles", &M::candidate_roles),
        codec::field("observed_roles", &M::observed_roles), codec::field("selected_file", &M::selected_file),
        codec::field("selected_quant", &M::selected_quant), codec::field("selected_bytes", &M::selected_bytes),
        codec::field("companion_file", &M::companion_file), codec::field("companion_bytes", &M::companion_bytes),
        codec::field("installed", &M::installed), codec::field("installed_path", &M::installed_path),
        codec::field("missing_bytes", &M::missing_bytes), codec::field("fit", &M::fit),
        codec::field("context_auto", &M::context_auto), codec::field("estimated_ram_bytes", &M::estimated_ram_bytes),
        codec::field("estimated_vram_bytes", &M::estimated_vram_bytes), codec::field("license", &M::license),
        codec::field("architecture", &M::architecture), codec::field("usages", &M::usages),
        codec::field("in_catalog", &M::in_catalog), codec::field("tools_proven", &M::tools_proven),
        codec::field("variants", &M::variants));
  }
};

// The model a deployment profile puts in one role.
struct CatalogViewRoleModel {
  std::string catalog_id;
  std::string display_name;
  std::string repository;
  std::string file;
  std::string quant;
  std::uint64_t bytes = 0;
  float parameter_billion = 0;  // written as null when not finite
  std::uint32_t declared_context = 0;
  std::string companion_file;
  std::uint64_t companion_bytes = 0;
  bool installed = false;
  std::string installed_path;
  std::string fit;
  std::uint32_t context_auto = 0;
  std::vector<std::string> candidate_roles;
  // The catalog's active parameters (0: all), for the profile's speed
  // verdict; not written.
  float active_billion = 0;
  // Compares every member, including `active_billion`, so two records that produce the same JSON
  // can still be unequal. Floats compare by IEEE rules: a record whose `parameter_billion` is NaN
  // is not even equal to itself, although the page would see the same null both times.
  friend bool operator==(const CatalogViewRoleModel&, const CatalogViewRoleModel&) = default;

  static constexpr auto json_fields() {
    using R = CatalogViewRoleModel;
    // `active_billion` is left out on purpose, as its comment says; adding it here would send a
    // new key to the page.
    return codec::record<R>(
        "CatalogViewRoleModel", codec::field("catalog_id", &R::catalog_id),
        codec::field("display_name", &R::display_name), codec::field("repository", &R::repository),
        codec::field("file", &R::file), codec::field("quant", &R::quant), codec::field("bytes", &R::bytes),
        codec::field("parameter_billion", &R::parameter_billion),
        codec::field("declared_context", &R::declared_context), codec::field("companion_file", &R::companion_file),
        codec::field("companion_bytes", &R::companion_bytes), codec::field("installed", &R::installed),
        codec::field("installed_path", &R::installed_path), codec::field("fit", &R::fit),
        codec::field("context_auto", &R::context_auto), codec::field("candidate_roles", &R::candidate_roles));
  }
};

// Where one model file of a deployment profile goes.
struct CatalogViewPlacement {
  std::string model;
  std::string file;
  // Two cards of the same type can share a name, so `gpu_name` alone does not tell placements
  // apart; equality looks at both the id and the name.
  std::string gpu_id;
  std::string gpu_name;
  std::string fit;
  // Defaulted, so a new member joins the comparison by itself, while json_fields() below has to be
  // extended by hand.
  friend bool operator==(const CatalogViewPlacement&, const CatalogViewPlacement&) = default;

  static constexpr auto json_fields() {
    using P = CatalogViewPlacement;
    return codec::record<P>("CatalogViewPlacement", codec::field("model", &P::model), codec::field("file", &P::file),
                            codec::field("gpu_id", &P::gpu_id), codec::field("gpu_name", &P::gpu_name),
                            codec::field("fit", &P::fit));
  }
};

// One download a deployment profile still needs.
struct CatalogViewQueueItem {
  std::string role;
  std::string repository;
  std::string file;
  std::uint64_t bytes = 0;
  // Being listed does not by itself prove that the file is absent: this flag says so for each
  // item, and a sum of `bytes` over the whole queue would count installed files too.
  bool installed = false;
  friend bool operator==(const CatalogViewQueueItem&, const CatalogViewQueueItem&) = default;

  static constexpr auto json_fields() {
    using Q = CatalogViewQueueItem;
    return codec::record<Q>("CatalogViewQueueItem", codec::field("role", &Q::role),
                            codec::field("repository", &Q::repository), codec::field("file", &Q::file),
                            codec::field("bytes", &Q::bytes), codec::field("installed", &Q::installed));
  }
};

// One way of deploying models on this machine.
struct CatalogViewProfile {
  // A profile holds its parts by value: roles, placements and queue items are copied with it and
  // stay valid after the catalog data they were built from is gone. It defines no equality of its
  // own, though those three part types do.
  std::string id;
  std::string residency;
  std::uint64_t missing_bytes = 0;
  std::uint32_t context_auto = 0;
  std::string fit;
  bool pagefile = false;
  std::uint64_t estimated_ram_bytes = 0;
  std::uint64_t estimated_vram_bytes = 0;
  // Plain strings, not role records; the details of a model are found in the role slots below.
  std::vector<std::string> resident_models;
  bool shared_model = false;
  std::string fit_reason;
  std::vector<CatalogViewPlacement> placements;
  bool unsupported_gpu = false;
  bool single_model_split = false;
  // An unfilled role leaves its optional empty and goes out as null under its key, which differs
  // from a role record with default values. The optional stores the record in place, so
  // CatalogViewRoleModel must be complete before this point. A model that serves two roles is held
  // twice, and a change to one copy does not reach the other.
  std::optional<CatalogViewRoleModel> front;
  std::optional<CatalogViewRoleModel> agent;
  std::optional<CatalogViewRoleModel> vision;
  std::optional<CatalogViewRoleModel> fast;
  // Items are kept in the order they were added; nothing here sorts them or removes duplicates.
  std::vector<CatalogViewQueueItem> queue;

  static constexpr auto json_fields() {
    using P = CatalogViewProfile;
    return codec::record<P>(
        "CatalogViewProfile", codec::field("id", &P::id), codec::field("residency", &P::residency),
        codec::field("missing_bytes", &P::missing_bytes), codec::field("context_auto", &P::context_auto),
        codec::field("fit", &P::fit), codec::field("pagefile", &P::pagefile),
        codec::field("estimated_ram_bytes", &P::estimated_ram_bytes),
        codec::field("estimated_vram_bytes", &P::estimated_vram_bytes),
        codec::field("resident_models", &P::resident_models), codec::field("shared_model", &P::shared_model),
        codec::field("fit_reason", &P::fit_reason), codec::field("placements", &P::placements),
        codec::field("unsupported_gpu", &P::unsupported_gpu),
        codec::field("single_model_split", &P::single_model_split), codec::field("front", &P::front),
        codec::field("agent", &P::agent), codec::field("vision", &P::vision), codec::field("fast", &P::fast),
        codec::field("queue", &P::queue));
  }
};

// --- tasks ---------------------------------------------------------------------

// One event of a task as the front turn reports it.
struct TaskEventView {
  std::uint32_t sequence = 0;
  // Optional, so an event that belongs to no task shows null instead of an empty id that could be
  // mistaken for a real one.
  std::optional<std::string> task_id;
  // Milliseconds need the 64 bits: a 32-bit count wraps after 4,294,967,296 ms, which is about
  // 49.7 days.
  std::uint64_t timestamp_ms = 0;
  std::string source;
  // Stage, type and status are free text rather than enums, so no name table checks their
  // spelling; a new or misspelled value reaches the page as it is.
  std::string stage;
  std::string event_type;
  std::string status;
  std::string message;

  static constexpr auto json_fields() {
    using T = TaskEventView;
    return codec::record<T>("TaskEventView", codec::field("sequence", &T::sequence),
                            codec::field("task_id", &T::task_id), codec::field("timestamp_ms", &T::timestamp_ms),
                            codec::field("source", &T::source), codec::field("stage", &T::stage),
                            codec::field("event_type", &T::event_type), codec::field("status", &T::status),
                            codec::field("message", &T::message));
  }
};

// One file change a task proposes.
struct CandidateFileView {
  std::string path;
  std::string operation;
  std::string rationale;
  // An absent hash is kept apart from a hash that happens to be 0, which a plain number could not
  // do.
  std::optional<std::uint64_t> base_hash;
  std::string diff_preview;
  // The two counts are stored, not derived from `lines` or `diff_preview`, so the builder has to
  // keep them in agreement with what those show.
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::vector<ReviewLine> lines;

  static constexpr auto json_fields() {
    using C = CandidateFileView;
    return codec::record<C>("CandidateFileView", codec::field("path", &C::path),
                            codec::field("operation", &C::operation), codec::field("rationale", &C::rationale),
                            codec::field("base_hash", &C::base_hash), codec::field("diff_preview", &C::diff_preview),
                            codec::field("additions", &C::additions), codec::field("deletions", &C::deletions),
                            codec::field("lines", &C::lines));
  }
};

// How the guardrail treated a task.
struct GuardrailStatusView {
  std::string mode;
  std::string state;
  std::string verdict;
  std::string reason;
  std::optional<std::string> provider_id;
  // The flags start as false, so a record that is filled only in part claims no provider call, no
  // execution and no retry.
  bool authoritative = false;
  bool provider_invoked = false;
  bool forge_executed = false;
  bool retry_scheduled = false;

  // Covers the texts and the optional provider as well as the flags: an absent `provider_id` is
  // unequal to one that holds an empty string.
  friend bool operator==(const GuardrailStatusView&, const GuardrailStatusView&) = default;

  static constexpr auto json_fields() {
    using G = GuardrailStatusView;
    return codec::record<G>("GuardrailStatusView", codec::field("mode", &G::mode), codec::field("state", &G::state),
                            codec::field("verdict", &G::verdict), codec::field("reason", &G::reason),
                            codec::field("provider_id", &G::provider_id),
                            codec::field("authoritative", &G::authoritative),
                            codec::field("provider_invoked", &G::provider_invoked),
                            codec::field("forge_executed", &G::forge_executed),
                            codec::field("retry_scheduled", &G::retry_scheduled));
  }
};

// --- whole answers and small parts -----------------------------------------------

// One agent provider the user can choose; the page tells an external one by
// the kind "external".
struct AgentProviderEntry {
  std::string provider_id;
  std::string label;
  // Stored as text and not checked here, so the spelling the page compares with must be kept
  // exactly.
  std::string kind;

  static constexpr auto json_fields() {
    using A = AgentProviderEntry;
    return codec::record<A>("AgentProviderEntry", codec::field("provider_id", &A::provider_id),
                            codec::field("label", &A::label), codec::field("kind", &A::kind));
  }
};

// An update that was found; "no update" is an absent UpdateInfo (`null`).
// Its second key is camelCase, as the page reads it.
struct UpdateInfo {
  std::string version;
  std::string current_version;

  // Key and member name are independent strings to the codec, which is how the member can stay
  // `current_version` while the page reads `currentVersion`. Making the two look alike would break
  // the page's lookup.
  static constexpr auto json_fields() {
    return codec::record<UpdateInfo>("UpdateInfo", codec::field("version", &UpdateInfo::version),
                                     codec::field("currentVersion", &UpdateInfo::current_version));
  }
};

// One published port of a compose service.
struct ComposePortView {
  // Ports are kept as text, so a range or a protocol suffix fits without parsing; code that needs
  // a number has to convert it first.
  std::string container;
  std::string published;

  static constexpr auto json_fields() {
    return codec::record<ComposePortView>("ComposePortView", codec::field("container", &ComposePortView::container),
                                          codec::field("published", &ComposePortView::published));
  }
};

// What deleting a stored model removed.
struct ModelStoreDeleteResult {
  std::vector<std::string> removed_files;
  // A total kept beside the list, not computed from it; the code that deletes has to add up the
  // sizes itself.
  std::uint64_t removed_bytes = 0;

  static constexpr auto json_fields() {
    using M = ModelStoreDeleteResult;
    return codec::record<M>("ModelStoreDeleteResult", codec::field("removed_files", &M::removed_files),
                            codec::field("removed_bytes", &M::removed_bytes));
  }
};

}  // namespace mvd
