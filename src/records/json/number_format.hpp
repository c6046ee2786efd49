// Float and integer text forms shared by the writer and the reader messages.
#pragma once

#include <cstdint>
#include <string>

namespace mvd::json {

// Shortest round-trip form as written to JSON: "7.0", "0.1", "1e17", "1e-7",
// "1.5e300". Non-finite values are the caller's business (written as null).
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

}  // namespace mvd::json
