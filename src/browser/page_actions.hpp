// Clicking, typing and scrolling in a tab's page, only on an element the
// last page read listed, on the page generation it was read in; an action
// is done only when the page's answer confirms it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd::browser {

inline constexpr std::int64_t kScrollLimit = 2000;

// The confirmed action {action, generation, result, tab_id}, or the refusal.
Result<json::Value> act_on_page(std::string_view tab_id, std::uint64_t generation, std::string_view action,
                                std::string_view reference, std::string_view text, std::int64_t delta_y,
                                bool stop);

}  // namespace mvd::browser
