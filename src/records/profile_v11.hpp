// The portable profile document of schema "1.1": what the user asks of the
// components (front model, coding model and agent, guardrail, modes,
// resource strategy). Read strictly; every record also reads from the array
// of its values in declared order. The reader checks forms only; the
// profile's content is checked by its user.
//
// Written as generic JSON values (object keys then sorted), leaving out the
// members that are empty: a profile's description, a coding request's
// missing agent, a guardrail preference's missing selection and empty
// required capabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd {

struct WorkspaceMeta {
  std::string name;

  json::Value to_value() const;
  friend bool operator==(const WorkspaceMeta&, const WorkspaceMeta&) = default;

  static constexpr auto json_fields() {
    return codec::strict_record<WorkspaceMeta>("WorkspaceMeta", codec::field("name", &WorkspaceMeta::name));
  }
};

struct ResourcePreference {
  std::string strategy;

  json::Value to_value() const;
  friend bool operator==(const ResourcePreference&, const ResourcePreference&) = default;

  static constexpr auto json_fields() {
    return codec::strict_record<ResourcePreference>("ResourcePreference",
                                                    codec::field("strategy", &ResourcePreference::strategy));
  }
};

// The model asked for the front role.
struct ModelRequest {
  std::string model;  // a component id
  std::uint32_t context = 0;  // tokens
  std::string effort;

  json::Value to_value() const;
  friend bool operator==(const ModelRequest&, const ModelRequest&) = default;

  static constexpr auto json_fields() {
    using M = ModelRequest;
    return codec::strict_record<M>("ModelRequest", codec::field("model", &M::model),
                                   codec::field("context", &M::context), codec::field("effort", &M::effort));
  }
};

// The model and agent asked for coding work.
struct CodingRequest {
  std::string model;
  // None when absent or null. An empty text is an agent that is set and is
  // written back.
  std::optional<std::string> agent;
  std::uint32_t context = 0;
  std::string effort;

  json::Value to_value() const;
  friend bool operator==(const CodingRequest&, const CodingRequest&) = default;

  static constexpr auto json_fields() {
    using C = CodingRequest;
    // `agent` is defaulted so that an array ending after the model passes
    // over it and names the missing context instead.
    return codec::strict_record<C>("CodingRequest", codec::field("model", &C::model),
                                   codec::defaulted("agent", &C::agent).omit_if_empty(),
                                   codec::field("context", &C::context), codec::field("effort", &C::effort));
  }
};

struct GuardrailPreference {
  std::string mode;
  std::optional<std::string> selection;  // "auto" or a guardrail component id
  std::vector<std::string> required_capabilities;  // absent means empty; null is refused

  json::Value to_value() const;
  friend bool operator==(const GuardrailPreference&, const GuardrailPreference&) = default;

  static constexpr auto json_fields() {
    using G = GuardrailPreference;
    return codec::strict_record<G>("GuardrailPreference", codec::field("mode", &G::mode),
                                   codec::defaulted("selection", &G::selection).omit_if_empty(),
                                   codec::defaulted("required_capabilities", &G::required_capabilities).omit_if_empty());
  }
};

// The interaction modes a profile allows.
struct ModeFlags {
  bool agent = false;
  bool plan = false;
  bool debug = false;
  bool multitask = false;
  bool ask = false;

  json::Value to_value() const;
  friend bool operator==(const ModeFlags&, const ModeFlags&) = default;

  static constexpr auto json_fields() {
    using M = ModeFlags;
    return codec::strict_record<M>("ModeFlags", codec::field("agent", &M::agent), codec::field("plan", &M::plan),
                                   codec::field("debug", &M::debug), codec::field("multitask", &M::multitask),
                                   codec::field("ask", &M::ask));
  }
};

struct ProfileV11 {
  std::string schema_version;
  std::string id;
  std::string name;
  std::string description;  // empty when the key was absent; null is refused
  WorkspaceMeta workspace;
  ModelRequest front;
  CodingRequest coding;
  GuardrailPreference guardrail;
  ModeFlags modes;
  ResourcePreference resources;

  // The document as a generic object; `description` left out when empty.
  json::Value to_value() const;
  friend bool operator==(const ProfileV11&, const ProfileV11&) = default;

  static constexpr auto json_fields() {
    using P = ProfileV11;
    return codec::strict_record<P>(
        "ProfileV11", codec::field("schema_version", &P::schema_version), codec::field("id", &P::id),
        codec::field("name", &P::name), codec::defaulted("description", &P::description).omit_if_empty(),
        codec::field("workspace", &P::workspace), codec::field("front", &P::front),
        codec::field("coding", &P::coding), codec::field("guardrail", &P::guardrail),
        codec::field("modes", &P::modes), codec::field("resources", &P::resources));
  }
};

}  // namespace mvd
