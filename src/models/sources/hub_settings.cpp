/*
 * Reads the hub's base address through the common base-address setting.
 */
#include "models/sources/hub_settings.hpp"

namespace mvd::models {

std::string hub_base_url() { return base_url_setting(env::hf_hub_url); }

}  // namespace mvd::models
