// What a llama-server executable says it supports: the option flags read
// from its `--help` text and the devices of its `--list-devices` text. Pure
// functions of the texts; running the executable and caching its texts are
// the runtime checks' business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mvd::planning {

struct RuntimeBinaryCaps {
  bool supports_device = false;
  bool supports_list_devices = false;
  bool device_selection = false;  // both of the above
  bool supports_split_mode = false;
  bool supports_tensor_split = false;
  bool supports_fit = false;
  bool supports_gpu_layers = false;
  bool gpu_layers_default_minus_one = false;
  bool supports_no_mmap = false;
  bool supports_load_mode_none = false;
  bool supports_cache_ram = false;
  bool supports_parallel = false;
  bool supports_cpu_moe = false;
  bool supports_n_cpu_moe = false;
  friend bool operator==(const RuntimeBinaryCaps&, const RuntimeBinaryCaps&) = default;
};

struct ListedDevice {
  std::string id;    // "GPU", "CUDA", "ROCm" or "Vulkan" and decimal digits
  std::string name;  // without anything from the first parenthesis on
  friend bool operator==(const ListedDevice&, const ListedDevice&) = default;
};

RuntimeBinaryCaps parse_runtime_help(std::string_view help);
std::vector<ListedDevice> parse_list_devices(std::string_view text);

// Lines cut at line feeds, a carriage return before one dropped; a final
// piece without a line feed is a line; an empty text has none.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace mvd::planning
