// The typed component manifests (model, agent, guardrail, runtime) and their
// parts. Every record here is read strictly: unknown keys are refused, every
// field is required unless said otherwise, and each also reads from the
// array of its values in declared order. Manifests are only read; the
// declared writers serve tests and diagnostics.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/capability.hpp"
#include "records/codec/codec.hpp"

namespace mvd {
enum class ComponentType : std::uint8_t { Model, Agent, Guardrail, Runtime };
enum class ModelRole : std::uint8_t { Front, Coding, Review, Summary, Routing };
enum class AgentRequirement : std::uint8_t { Workspace, ModelRole };
}  // namespace mvd

template <>
struct mvd::codec::EnumNames<mvd::ComponentType> {
  static constexpr std::array<std::string_view, 4> names = {"model", "agent", "guardrail", "runtime"};
};
template <>
struct mvd::codec::EnumNames<mvd::ModelRole> {
  static constexpr std::array<std::string_view, 5> names = {"front", "coding", "review", "summary", "routing"};
};
template <>
struct mvd::codec::EnumNames<mvd::AgentRequirement> {
  static constexpr std::array<std::string_view, 2> names = {"workspace", "model_role"};
};

namespace mvd {

// Exact, case-sensitive names only.
std::optional<ComponentType> component_type_from_name(std::string_view name);

// --- model manifest ------------------------------------------------------------

// What a model declares it can do (the manifest form, not the profile's).
struct ModelCapabilities {
  bool chat = false;
  bool vision = false;
  bool tools = false;
  bool structured_output = false;

  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;

  static constexpr auto json_fields() {
    using M = ModelCapabilities;
    return codec::strict_record<M>("ModelCapabilities", codec::field("chat", &M::chat),
                                   codec::field("vision", &M::vision), codec::field("tools", &M::tools),
                                   codec::field("structured_output", &M::structured_output));
  }
};

// Context sizes in tokens. The key `default` is held as `default_size`.
struct ContextDeclaration {
  std::uint32_t default_size = 0;
  std::uint32_t recommended = 0;
  std::uint32_t max_supported = 0;
  std::vector<std::uint32_t> choices;

  // Default, recommended and max_supported are among the choices, and no
  // size exceeds max_supported.
  bool is_consistent() const;

  friend bool operator==(const ContextDeclaration&, const ContextDeclaration&) = default;

  static constexpr auto json_fields() {
    using C = ContextDeclaration;
    return codec::strict_record<C>("ContextDeclaration", codec::field("default", &C::default_size),
                                   codec::field("recommended", &C::recommended),
                                   codec::field("max_supported", &C::max_supported),
                                   codec::field("choices", &C::choices));
  }
};

struct EffortDeclaration {
  CapabilityState state{};
  std::vector<std::string> choices;

  // Unsupported always holds; otherwise the choices are non-empty, each
  // non-blank, with no two equal (compared as written).
  bool is_consistent() const;

  friend bool operator==(const EffortDeclaration&, const EffortDeclaration&) = default;

  static constexpr auto json_fields() {
    using E = EffortDeclaration;
    return codec::strict_record<E>("EffortDeclaration", codec::field("state", &E::state),
                                   codec::field("choices", &E::choices));
  }
};

struct ResourceDeclaration {
  // Least memory the model needs, in bytes; none when not declared. Absent,
  // null and the empty array all mean none.
  std::optional<std::uint64_t> min_memory_bytes;

  friend bool operator==(const ResourceDeclaration&, const ResourceDeclaration&) = default;

  static constexpr auto json_fields() {
    using R = ResourceDeclaration;
    return codec::strict_record<R>("ResourceDeclaration",
                                   codec::defaulted("min_memory_bytes", &R::min_memory_bytes));
  }
};

struct ModelManifest {
  std::string schema_version;
  std::string component_version;
  std::string id;
  ComponentType type{};
  std::string runtime;
  std::string model;
  std::vector<ModelRole> roles;  // document order, repeats kept
  ModelCapabilities capabilities;
  ContextDeclaration context;
  EffortDeclaration effort;
  ResourceDeclaration resources;

  friend bool operator==(const ModelManifest&, const ModelManifest&) = default;

  static constexpr auto json_fields() {
    using M = ModelManifest;
    return codec::strict_record<M>(
        "ModelManifest", codec::field("schema_version", &M::schema_version),
        codec::field("component_version", &M::component_version), codec::field("id", &M::id),
        codec::field("type", &M::type), codec::field("runtime", &M::runtime), codec::field("model", &M::model),
        codec::field("roles", &M::roles), codec::field("capabilities", &M::capabilities),
        codec::field("context", &M::context), codec::field("effort", &M::effort),
        codec::field("resources", &M::resources));
  }
};

// --- agent manifest ------------------------------------------------------------

// What an agent declares it can do (the manifest form, not the profile's).
struct AgentCapabilities {
  bool code_change = false;
  bool plan = false;
  bool debug = false;
  bool review = false;
  bool multitask = false;
  bool tools = false;

  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;

  static constexpr auto json_fields() {
    using A = AgentCapabilities;
    return codec::strict_record<A>("AgentCapabilities", codec::field("code_change", &A::code_change),
                                   codec::field("plan", &A::plan), codec::field("debug", &A::debug),
                                   codec::field("review", &A::review), codec::field("multitask", &A::multitask),
                                   codec::field("tools", &A::tools));
  }
};

struct AgentManifest {
  std::string schema_version;
  std::string component_version;
  std::string id;
  ComponentType type{};
  AgentCapabilities capabilities;
  std::vector<AgentRequirement> requirements;  // document order, repeats kept

  friend bool operator==(const AgentManifest&, const AgentManifest&) = default;

  static constexpr auto json_fields() {
    using A = AgentManifest;
    return codec::strict_record<A>(
        "AgentManifest", codec::field("schema_version", &A::schema_version),
        codec::field("component_version", &A::component_version), codec::field("id", &A::id),
        codec::field("type", &A::type), codec::field("capabilities", &A::capabilities),
        codec::field("requirements", &A::requirements));
  }
};

// --- guardrail manifest --------------------------------------------------------

// How the adapter is driven. Any text reads; the accepted values are the
// loader's to check.
struct GuardrailTransport {
  std::string type;
  std::string mode;

  friend bool operator==(const GuardrailTransport&, const GuardrailTransport&) = default;

  static constexpr auto json_fields() {
    using T = GuardrailTransport;
    return codec::strict_record<T>("GuardrailTransport", codec::field("type", &T::type),
                                   codec::field("mode", &T::mode));
  }
};

struct GuardrailProvider {
  std::string protocol;
  GuardrailTransport transport;
  std::string entrypoint;

  friend bool operator==(const GuardrailProvider&, const GuardrailProvider&) = default;

  static constexpr auto json_fields() {
    using P = GuardrailProvider;
    return codec::strict_record<P>("GuardrailProvider", codec::field("protocol", &P::protocol),
                                   codec::field("transport", &P::transport),
                                   codec::field("entrypoint", &P::entrypoint));
  }
};

// What an external guardrail adapter declares that it does.
struct GuardrailCapabilities {
  bool task_submission = false;
  bool scope_validation = false;
  bool candidate_validation = false;
  bool revalidation = false;
  bool targeted_tests = false;
  bool regression_tests = false;
  bool events = false;
  bool candidate_state = false;
  bool authoritative_verdicts = false;
  bool fail_closed = false;

  friend bool operator==(const GuardrailCapabilities&, const GuardrailCapabilities&) = default;

  static constexpr auto json_fields() {
    using G = GuardrailCapabilities;
    return codec::strict_record<G>(
        "GuardrailCapabilities", codec::field("task_submission", &G::task_submission),
        codec::field("scope_validation", &G::scope_validation),
        codec::field("candidate_validation", &G::candidate_validation),
        codec::field("revalidation", &G::revalidation), codec::field("targeted_tests", &G::targeted_tests),
        codec::field("regression_tests", &G::regression_tests), codec::field("events", &G::events),
        codec::field("candidate_state", &G::candidate_state),
        codec::field("authoritative_verdicts", &G::authoritative_verdicts),
        codec::field("fail_closed", &G::fail_closed));
  }
};

struct GuardrailManifest {
  std::string schema_version;
  std::string component_version;
  std::string id;
  ComponentType type{};
  GuardrailProvider provider;
  GuardrailOperations operations;
  GuardrailCapabilities capabilities;

  friend bool operator==(const GuardrailManifest&, const GuardrailManifest&) = default;

  static constexpr auto json_fields() {
    using G = GuardrailManifest;
    return codec::strict_record<G>(
        "GuardrailManifest", codec::field("schema_version", &G::schema_version),
        codec::field("component_version", &G::component_version), codec::field("id", &G::id),
        codec::field("type", &G::type), codec::field("provider", &G::provider),
        codec::field("operations", &G::operations), codec::field("capabilities", &G::capabilities));
  }
};

// --- runtime manifest ----------------------------------------------------------

// The component form; the managed runtime's own file is another record.
struct RuntimeManifest {
  std::string schema_version;
  std::string component_version;
  std::string id;
  ComponentType type{};
  std::string runtime_id;

  friend bool operator==(const RuntimeManifest&, const RuntimeManifest&) = default;

  static constexpr auto json_fields() {
    using R = RuntimeManifest;
    return codec::strict_record<R>("RuntimeManifest", codec::field("schema_version", &R::schema_version),
                                   codec::field("component_version", &R::component_version),
                                   codec::field("id", &R::id), codec::field("type", &R::type),
                                   codec::field("runtime_id", &R::runtime_id));
  }
};

}  // namespace mvd
