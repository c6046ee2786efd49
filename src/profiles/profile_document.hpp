// The user profile document (.mvdprofile): which runtimes and models serve
// the front and coding roles, which agent carries tasks out, which guardrail
// checks its changes, which interaction modes are on and how models may use
// memory. These records are the profile's own: the component manifests and
// the portable v1.1 document have records of the same names that never
// convert into these.
//
// Readers check shape and types only; every member is required except the
// guardrail's `executable_or_endpoint` (absent or null is none, written as
// null). Each record also reads from the array of its values in declared
// order. Keys nobody declares are skipped and not written back. What a
// stored profile may hold is decided by validate_profile (profile_checks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd::profile {

struct ModelCapabilities {
  bool chat = false;
  bool coding = false;
  bool vision = false;
  bool tools = false;
  bool multitask = false;
  bool structured_output = false;

  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
  static constexpr auto json_fields() {
    using M = ModelCapabilities;
    return codec::record<M>("ModelCapabilities", codec::field("chat", &M::chat), codec::field("coding", &M::coding),
                            codec::field("vision", &M::vision), codec::field("tools", &M::tools),
                            codec::field("multitask", &M::multitask),
                            codec::field("structured_output", &M::structured_output));
  }
};

// Context window sizes, in tokens.
struct ContextProfile {
  std::uint32_t max = 0;
  std::uint32_t recommended = 0;
  std::vector<std::uint32_t> choices;

  friend bool operator==(const ContextProfile&, const ContextProfile&) = default;
  static constexpr auto json_fields() {
    using C = ContextProfile;
    return codec::record<C>("ContextProfile", codec::field("max", &C::max),
                            codec::field("recommended", &C::recommended), codec::field("choices", &C::choices));
  }
};

// Reasoning effort levels.
struct EffortProfile {
  bool supported = false;
  std::vector<std::string> choices;
  std::string default_effort;  // key "default"

  friend bool operator==(const EffortProfile&, const EffortProfile&) = default;
  static constexpr auto json_fields() {
    using E = EffortProfile;
    return codec::record<E>("EffortProfile", codec::field("supported", &E::supported),
                            codec::field("choices", &E::choices), codec::field("default", &E::default_effort));
  }
};

struct ModelRoleProfile {
  std::string provider;         // the runtime serving the role ("mvd-local-gguf")
  std::string preferred_model;  // empty: no preference
  std::vector<std::string> roles;
  ModelCapabilities capabilities;
  ContextProfile context;
  EffortProfile effort;

  friend bool operator==(const ModelRoleProfile&, const ModelRoleProfile&) = default;
  static constexpr auto json_fields() {
    using R = ModelRoleProfile;
    return codec::record<R>("ModelRoleProfile", codec::field("provider", &R::provider),
                            codec::field("preferred_model", &R::preferred_model), codec::field("roles", &R::roles),
                            codec::field("capabilities", &R::capabilities), codec::field("context", &R::context),
                            codec::field("effort", &R::effort));
  }
};

struct AgentCapabilities {
  bool code_change = false;
  bool plan = false;
  bool debug = false;
  bool multitask = false;
  bool review = false;

  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;
  static constexpr auto json_fields() {
    using A = AgentCapabilities;
    return codec::record<A>("AgentCapabilities", codec::field("code_change", &A::code_change),
                            codec::field("plan", &A::plan), codec::field("debug", &A::debug),
                            codec::field("multitask", &A::multitask), codec::field("review", &A::review));
  }
};

struct AgentProfile {
  std::string provider;  // "mvd-native" or "forgecode"
  std::string name;
  AgentCapabilities capabilities;
  std::vector<std::string> supported_modes;

  friend bool operator==(const AgentProfile&, const AgentProfile&) = default;
  static constexpr auto json_fields() {
    using A = AgentProfile;
    return codec::record<A>("AgentProfile", codec::field("provider", &A::provider), codec::field("name", &A::name),
                            codec::field("capabilities", &A::capabilities),
                            codec::field("supported_modes", &A::supported_modes));
  }
};

struct ResourceProfile {
  std::string lifecycle;  // auto, keep_front, min_memory
  bool prefer_gpu = false;
  bool allow_system_ram = false;
  std::string pagefile_policy;  // allow, exclude, user_setting
  std::uint64_t app_ram_ceiling_bytes = 0;

  friend bool operator==(const ResourceProfile&, const ResourceProfile&) = default;
  static constexpr auto json_fields() {
    using R = ResourceProfile;
    return codec::record<R>("ResourceProfile", codec::field("lifecycle", &R::lifecycle),
                            codec::field("prefer_gpu", &R::prefer_gpu),
                            codec::field("allow_system_ram", &R::allow_system_ram),
                            codec::field("pagefile_policy", &R::pagefile_policy),
                            codec::field("app_ram_ceiling_bytes", &R::app_ram_ceiling_bytes));
  }
};

struct GuardrailProfile {
  std::string mode;      // off, basic, standard, external
  std::string provider;  // display label
  std::optional<std::string> executable_or_endpoint;
  bool fail_closed = false;

  friend bool operator==(const GuardrailProfile&, const GuardrailProfile&) = default;
  static constexpr auto json_fields() {
    using G = GuardrailProfile;
    return codec::record<G>("GuardrailProfile", codec::field("mode", &G::mode),
                            codec::field("provider", &G::provider),
                            codec::field("executable_or_endpoint", &G::executable_or_endpoint),
                            codec::field("fail_closed", &G::fail_closed));
  }
};

// The interaction modes the profile switches on.
struct ModeProfile {
  bool agent = false;
  bool plan = false;
  bool debug = false;
  bool multitask = false;
  bool ask = false;

  friend bool operator==(const ModeProfile&, const ModeProfile&) = default;
  static constexpr auto json_fields() {
    using M = ModeProfile;
    return codec::record<M>("ModeProfile", codec::field("agent", &M::agent), codec::field("plan", &M::plan),
                            codec::field("debug", &M::debug), codec::field("multitask", &M::multitask),
                            codec::field("ask", &M::ask));
  }
};

struct MvdProfile {
  std::string schema_version;
  std::string id;
  std::string name;
  std::string description;
  ModelRoleProfile front;
  ModelRoleProfile coding;
  AgentProfile agent;
  GuardrailProfile guardrail;
  ModeProfile modes;
  ResourceProfile resources;

  // A profile file's text; errors end with " at line L column C", and only
  // white space may follow the document.
  static Result<MvdProfile> from_json(std::string_view text);
  // The IPC argument `profile` as parsed: an object or the array of the ten
  // values; positions are not given.
  static Result<MvdProfile> from_command_arg(const json::Value& value);
  // Compact (replies) and indented (files: two spaces, no final line feed).
  std::string to_json() const;
  std::string to_json_pretty() const;

  friend bool operator==(const MvdProfile&, const MvdProfile&) = default;
  static constexpr auto json_fields() {
    using P = MvdProfile;
    return codec::record<P>("MvdProfile", codec::field("schema_version", &P::schema_version),
                            codec::field("id", &P::id), codec::field("name", &P::name),
                            codec::field("description", &P::description), codec::field("front", &P::front),
                            codec::field("coding", &P::coding), codec::field("agent", &P::agent),
                            codec::field("guardrail", &P::guardrail), codec::field("modes", &P::modes),
                            codec::field("resources", &P::resources));
  }
};

}  // namespace mvd::profile
