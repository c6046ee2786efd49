/*
 * Hands the page's `data` text to the staging function under its command name, keeping no state.
 */
#include "agent/front/image_staging_commands.hpp"

#include <string>

#include "agent/front/image_staging.hpp"

namespace mvd::ipc {

void bind_image_staging_commands(CommandRegistry& r) {
  r.bind("vision_stage_image", [](std::string data) { return vision_stage_image(data); }, arg<std::string>("data"));
}

}  // namespace mvd::ipc
