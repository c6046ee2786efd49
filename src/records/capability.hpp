// The three-valued capability state that component manifests declare, and
// the guardrail's per-operation states built from it. Read strictly, like
// every part of a component manifest.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "records/codec/codec.hpp"

namespace mvd {
enum class CapabilityState : std::uint8_t { Supported, Unsupported, DeclaredUnverified };
}  // namespace mvd

template <>
struct mvd::codec::EnumNames<mvd::CapabilityState> {
  static constexpr std::array<std::string_view, 3> names = {"supported", "unsupported", "declared_unverified"};
};

namespace mvd {

// One state per operation of the external guardrail protocol of that name.
struct GuardrailOperations {
  CapabilityState capabilities{};
  CapabilityState submit_task{};
  CapabilityState revalidate_task{};
  CapabilityState get_task_status{};
  CapabilityState get_task_events{};
  CapabilityState cancel_task{};

  friend bool operator==(const GuardrailOperations&, const GuardrailOperations&) = default;

  static constexpr auto json_fields() {
    using G = GuardrailOperations;
    return codec::strict_record<G>(
        "GuardrailOperations", codec::field("capabilities", &G::capabilities),
        codec::field("submit_task", &G::submit_task), codec::field("revalidate_task", &G::revalidate_task),
        codec::field("get_task_status", &G::get_task_status),
        codec::field("get_task_events", &G::get_task_events), codec::field("cancel_task", &G::cancel_task));
  }
};

}  // namespace mvd
