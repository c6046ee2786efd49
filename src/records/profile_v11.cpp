#include "records/profile_v11.hpp"

namespace mvd {

// The declarations leave out the empty members; a generic value then holds
// the rest with its keys sorted.
json::Value WorkspaceMeta::to_value() const { return codec::to_value(*this); }
json::Value ResourcePreference::to_value() const { return codec::to_value(*this); }
json::Value ModelRequest::to_value() const { return codec::to_value(*this); }
json::Value CodingRequest::to_value() const { return codec::to_value(*this); }
json::Value GuardrailPreference::to_value() const { return codec::to_value(*this); }
json::Value ModeFlags::to_value() const { return codec::to_value(*this); }
json::Value ProfileV11::to_value() const { return codec::to_value(*this); }

}  // namespace mvd
