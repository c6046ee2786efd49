/*
 * Reads the server's help and device listings line by line, without running anything. Both parsers
 * share text_lines and skip what they do not recognise, so odd text leads to unset flags or fewer
 * devices, not to an error. The help parser matches lower-cased text, while the device parser is
 * case-sensitive.
 */
#include "runtime/help_parsers.hpp"

#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd::planning {
namespace {

using platform::ascii_lower;

// A plain substring test: a longer option that starts with the same text matches too.
// "--list-devices" does not match "--device", because only one hyphen stands before "devices".
bool has(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

// The first two words of a trimmed line, split at runs of Unicode white
// space (a help text may put a non-breaking space between words).
std::vector<std::string_view> first_two_words(std::string_view s) {
  auto words = split_at_unicode_space(s);
  if (words.size() > 2) words.resize(2);
  return words;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// The pieces are views into the given text, which must outlive them. "a\r\n\nb" gives "a", an
// empty line and "b"; a carriage return at the very end, with no line feed after it, is kept.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

RuntimeBinaryCaps parse_runtime_help(std::string_view help) {
  // Flags start false and are only ever set, so one matching line anywhere is enough.
  RuntimeBinaryCaps c;
  bool in_load_mode = false;
  for (const auto raw : text_lines(help)) {
    // A named copy is needed: line, trimmed and words are all views into it.
    const std::string lower = ascii_lower(raw);
    const std::string_view line = lower;
    const std::string_view trimmed = trim_unicode_space(line);
    // A hyphen followed by a space is a bullet in an option's description, not an option.
    const bool option_line = trimmed.starts_with("-") && !trimmed.starts_with("- ");
    const auto words = option_line ? first_two_words(trimmed) : std::vector<std::string_view>{};
    // Looks at two words because a help line may give a short form first, as in "-x, --load-mode
    // MODE".
    const auto word_is = [&](std::string_view w) {
      return (!words.empty() && words[0] == w) || (words.size() > 1 && words[1] == w);
    };
    // Remembers whose description is being read: the state lasts over the lines that follow and
    // ends at the next option line. A "- none:" bullet under another option therefore does not
    // count.
    if (option_line) in_load_mode = word_is("--load-mode");
    else if (in_load_mode && trimmed.starts_with("- none:")) c.supports_load_mode_none = true;

    if (has(line, "--list-devices")) c.supports_list_devices = true;
    if (has(line, "--device") || has(line, "-dev,")) c.supports_device = true;
    if (has(line, "--split-mode")) c.supports_split_mode = true;
    if (has(line, "--tensor-split")) c.supports_tensor_split = true;
    if (has(line, "--no-mmap")) c.supports_no_mmap = true;
    if (has(line, "--parallel")) c.supports_parallel = true;
    if (has(line, "--fit")) c.supports_fit = true;
    // "--cpu-moe" is also the start of "--cpu-moe-draft", so draft lines are shut out, as are
    // lines that mention the "--n-cpu-moe" option.
    if (has(line, "--cpu-moe") && !has(line, "--n-cpu-moe") && !has(line, "cpu-moe-draft")) c.supports_cpu_moe = true;
    if (has(line, "--n-cpu-moe") && !has(line, "n-cpu-moe-draft")) c.supports_n_cpu_moe = true;
    if (has(line, "--n-gpu-layers") || has(line, "-ngl")) {
      c.supports_gpu_layers = true;
      // The default is seen only when it stands on the same line as the option's name.
      if (has(line, "default: -1") || has(line, "default=-1") || has(line, "(default: -1)"))
        c.gpu_layers_default_minus_one = true;
    }
    // Compared as a whole word at the start of an option line, so a mention inside another
    // option's description does not set it.
    if (option_line && word_is("--cache-ram")) c.supports_cache_ram = true;
  }
  // Worked out after the loop, since the two options may be found on different lines and in either
  // order.
  c.device_selection = c.supports_device && c.supports_list_devices;
  return c;
}

// A line such as "- CUDA0: Some Card (8192 MiB)" gives id "CUDA0" and name "Some Card". Devices
// keep the order of the text, and repeated ids are not merged.
std::vector<ListedDevice> parse_list_devices(std::string_view text) {
  std::vector<ListedDevice> out;
  for (const auto raw : text_lines(text)) {
    std::string_view line = trim_unicode_space(raw);
    while (!line.empty() && (line.front() == '-' || line.front() == '*')) line.remove_prefix(1);
    line = trim_unicode_space(line);
    // Cuts at the first colon, so later ones stay in the name.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view id = trim_unicode_space(line.substr(0, colon));
    if (id.empty()) continue;
    // Turns away headings such as "Available devices:", whose part before the colon holds a space.
    bool word = true;
    for (char ch : id) word = word && ascii_alnum(ch);
    if (!word) continue;
    // Splits the id into its leading letters and the rest: "Vulkan12" gives 6 letters and "12".
    std::size_t letters = 0;
    while (letters < id.size() && ((id[letters] >= 'a' && id[letters] <= 'z') || (id[letters] >= 'A' && id[letters] <= 'Z')))
      ++letters;
    const std::string_view prefix = id.substr(0, letters);
    if (prefix != "GPU" && prefix != "CUDA" && prefix != "ROCm" && prefix != "Vulkan") continue;
    // A bare "CUDA" without a number is no device id.
    if (id.size() == letters) continue;
    bool digits = true;
    for (char ch : id.substr(letters)) digits = digits && ch >= '0' && ch <= '9';
    if (!digits) continue;
    std::string_view name = line.substr(colon + 1);
    if (const auto paren = name.find('('); paren != std::string_view::npos) name = name.substr(0, paren);
    name = trim_unicode_space(name);
    if (name.empty()) continue;
    out.push_back({std::string(id), std::string(name)});
  }
  return out;
}

}  // namespace mvd::planning
