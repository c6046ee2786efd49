/*
 * Turns the raw outputs of numbered inspection commands into typed facts about a server.
 * parse_system_fields drives the work: it fetches each text by command id, hands it to a small
 * parser and stores the answer in the report. Absent or malformed text becomes an empty string, an
 * empty optional or "unknown". Lines and words are views into the text they were cut from, so that
 * text must sit in a named string for as long as they are used.
 */
#include "remote/admin/inspection_parsing.hpp"

#include <charconv>
#include <limits>

#include "app/message_catalog.hpp"
#include "app/trace_log.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

using platform::ascii_lower;

// Parses at 64 bits first and narrows last, so parse_u8 takes "+255" but refuses "256" instead of
// wrapping it to 0. Just one plus sign is dropped, hence "++5" fails.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Without this loop from_chars would stop at the first other character; here "12k" is refused as
  // a whole.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// Saturates instead of wrapping: 2^54 times 1024 is 2^64, which would come out as 0, so the
// largest 64-bit value is returned.
std::uint64_t times_1024(std::uint64_t v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return v > kMax / 1024 ? kMax : v * 1024;
}

bool is_linux_word(std::string_view word) { return word.size() == 5 && ascii_lower(word) == "linux"; }

}  // namespace

// The pointer refers to an element of `outputs` and is valid only while that vector is alive and
// unchanged.
const InspectionOutput* find_output(const InspectionOutputs& outputs, RemoteCommandId id) {
  for (const InspectionOutput& o : outputs)
    if (o.command_id == id) return &o;
  return nullptr;
}

// The exit status plays no part, so the text may be an error message from a failed command.
// Callers that depend on success use output_succeeded.
std::string output_text(const InspectionOutputs& outputs, RemoteCommandId id) {
  const InspectionOutput* o = find_output(outputs, id);
  if (!o) return {};
  return trim_unicode_space(o->output.stdout).empty() ? o->output.stderr : o->output.stdout;
}

bool output_succeeded(const InspectionOutputs& outputs, RemoteCommandId id) {
  const InspectionOutput* o = find_output(outputs, id);
  return o && !o->timed_out && o->output.exit_status == 0u;
}

std::string joined_output_text(const InspectionOutput& output) {
  return output.output.stdout + " " + output.output.stderr;
}

// A timed-out command is ruled out first, since its partial text does not show that the program is
// absent. 127 is the shell's status for a command it could not find; the text search catches the
// other cases.
bool output_not_found(const InspectionOutput& output) {
  if (output.timed_out) return false;
  if (output.output.exit_status == 127u) return true;
  const std::string lower = ascii_lower(joined_output_text(output));
  return text_contains(lower, "not found") || text_contains(lower, "no such file");
}

// Neither the exit status nor a time-out is considered: a mention of the docker socket in either
// stream is enough.
bool output_permission_denied(const InspectionOutput& output) {
  const std::string lower = ascii_lower(joined_output_text(output));
  return text_contains(lower, "permission denied") || text_contains(lower, "docker.sock");
}

// The text "a\r\n\nb" gives "a", "" and "b", so blank lines inside the text are kept. A "\r" at
// the very end, with no "\n" after it, stays in the line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> text_words(std::string_view text) { return split_at_unicode_space(text); }

bool text_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::uint8_t> parse_u8(std::string_view text) { return parse_unsigned<std::uint8_t>(text); }
std::optional<std::uint16_t> parse_u16(std::string_view text) { return parse_unsigned<std::uint16_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

std::string os_release_value(std::string_view text, std::string_view key) {
  for (std::string_view line : text_lines(text)) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole key must match, so a search for "ID" passes over "ID_LIKE=debian" and
    // "VERSION_ID=12".
    if (trim_unicode_space(line.substr(0, eq)) != key) continue;
    std::string_view value = trim_unicode_space(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

// Column 0 is the "Mem:" label itself. In "Mem: 8000 2000 1000 50 5000 5700", column 1 gives 8000
// and column 6 gives 5700. A first row that is too short ends the search with no value.
std::optional<std::uint64_t> parse_memory_row(std::string_view text, std::size_t column) {
  for (std::string_view line : text_lines(text)) {
    if (!trim_unicode_space(line).starts_with("Mem:")) continue;
    const auto words = text_words(line);
    if (column >= words.size()) return std::nullopt;
    return parse_u64(words[column]);
  }
  return std::nullopt;
}

std::vector<DiskEntry> parse_disks(std::string_view text) {
  std::vector<DiskEntry> out;
  const auto lines = text_lines(text);
  // Starts at 1 to pass over the header line. The cap of 8 counts the entries kept, not the lines
  // read.
  for (std::size_t i = 1; i < lines.size() && out.size() < 8; ++i) {
    const auto words = text_words(lines[i]);
    if (words.size() < 6) continue;
    const std::string_view fs = words[0];
    if (fs == "tmpfs" || fs == "overlay" || fs == "devtmpfs" || fs == "squashfs") continue;
    const auto blocks = parse_u64(words[1]);
    const auto available = parse_u64(words[3]);
    if (!blocks || !available) continue;
    // The sizes are taken as 1024-byte blocks: "/dev/sda1 1000 400 600 40% /" gives the mount
    // point "/", 1024000 bytes in total and 614400 available.
    out.push_back(DiskEntry{std::string(words[5]), times_1024(*blocks), times_1024(*available)});
  }
  return out;
}

std::vector<std::string> collect_interface_names(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) {
    if (out.size() == 8) break;
    const auto words = text_words(line);
    if (!words.empty()) out.emplace_back(words[0]);
  }
  return out;
}

std::string text_between(std::string_view text, std::string_view marker, char end) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + marker.size());
  // When `end` is missing, find returns npos and substr keeps everything up to the end of the
  // text.
  rest = rest.substr(0, rest.find(end));
  return trimmed(rest);
}

// "groups=1000(deploy),27(sudo)" gives "deploy" and "sudo". An item without a parenthesis has no
// name and is left out, and the list stops at 12 names.
std::vector<std::string> collect_group_names(std::string_view text) {
  constexpr std::string_view kMarker = "groups=";
  std::vector<std::string> out;
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return out;
  std::string_view rest = text.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find(kMarker));
  while (out.size() < 12) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto open = item.find('(');
    if (open != std::string_view::npos) {
      const std::string_view name = item.substr(open + 1);
      out.emplace_back(name.substr(0, name.find_first_of(")(")));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

IdFacts parse_id_output(std::string_view text) {
  IdFacts facts;
  facts.uid = text_between(text, "uid=", '(');
  // The uid must be known first because it is part of the marker: for "uid=1000(deploy)" the
  // search is for "uid=1000(" and the name runs up to ")".
  facts.username = text_between(text, "uid=" + facts.uid + "(", ')');
  facts.groups = collect_group_names(text);
  return facts;
}

// The order of the tests decides. Root needs no sudo output; a missing sudo is a definite no,
// while no output or a time-out is unknown. Exit status 0 means sudo works without a prompt, and a
// failure that mentions a password means it is there but asks for one. Any other failure stays
// unknown.
SudoStatus parse_sudo_status(bool root, const InspectionOutput* sudo) {
  auto status = [](bool available, bool password, bool noninteractive, bool unknown, bool is_root) {
    return SudoStatus{available, password, noninteractive, unknown, is_root};
  };
  if (root) return status(true, false, true, false, true);
  if (!sudo) return status(false, false, false, true, false);
  if (output_not_found(*sudo)) return status(false, false, false, false, false);
  if (sudo->timed_out) return status(false, false, false, true, false);
  if (sudo->output.exit_status == 0u) return status(true, false, true, false, false);
  if (text_contains(ascii_lower(joined_output_text(*sudo)), "password")) return status(true, true, false, false, false);
  return status(false, false, false, true, false);
}

SudoStatus sudo_status_from_outputs(std::string_view id_text, const std::optional<InspectionOutput>& sudo) {
  const bool root = parse_id_output(id_text).uid == "0";
  return parse_sudo_status(root, sudo ? &*sudo : nullptr);
}

// The numbers passed to output_text and the other lookups are command ids and must agree with the
// command table. With fewer than three words in the first output, the os, kernel or architecture
// fields left over keep what the report already held.
void parse_system_fields(const InspectionOutputs& outputs, RemoteInspection& r) {
  const std::string uname = output_text(outputs, 0);
  const auto words = text_words(uname);
  if (words.size() > 0) r.os = words[0];
  if (words.size() > 1) r.kernel = words[1];
  if (words.size() > 2) r.architecture = words[2];
  const bool linux_server = !words.empty() && is_linux_word(words[0]);
  r.family = linux_server ? "linux" : !words.empty() ? "unsupported" : "unknown";

  const std::string release = output_text(outputs, 1);
  // Cleared first because the branches below set only some of these fields, and a reused report
  // would otherwise keep old values.
  r.distribution.clear();
  r.distro_note.clear();
  r.certified = false;
  if (linux_server) {
    const std::string id = os_release_value(release, "ID");
    // Only these two exact ids count as certified. A derivative with its own ID gets its NAME and
    // the uncertified note, even if it names one of them in ID_LIKE.
    if (id == "ubuntu" || id == "debian") {
      r.distribution = id == "ubuntu" ? "Ubuntu" : "Debian";
      r.certified = true;
    } else {
      r.distribution = os_release_value(release, "NAME");
      r.distro_note = i18n_translate("ssh.admin.uncertified");
    }
  } else if (!words.empty()) {
    r.distro_note = i18n_translate("ssh.admin.unsupported");
  }
  r.version = os_release_value(release, "VERSION_ID");

  // The trim is needed because parse_u32 refuses any blank: "4\n" would otherwise give no value.
  r.cpu_cores = parse_u32(trim_unicode_space(output_text(outputs, 2)));
  r.cpu_model.clear();
  const std::string cpuinfo = output_text(outputs, 3);  // the lines below point into it
  for (std::string_view line : text_lines(cpuinfo)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || trim_unicode_space(line.substr(0, colon)) != "model name") continue;
    r.cpu_model = truncate_chars(trim_unicode_space(line.substr(colon + 1)), 80);
    // Stops at the first match, as the model name is usually repeated for each logical processor.
    break;
  }
  const std::string memory = output_text(outputs, 4);
  r.memory_total = parse_memory_row(memory, 1);
  r.memory_available = parse_memory_row(memory, 6);
  r.disks = parse_disks(output_text(outputs, 5));

  const std::string host = output_text(outputs, 6);
  const auto host_lines = text_lines(host);
  r.hostname = host_lines.empty() ? std::string() : trimmed(host_lines.front());
  r.interfaces = collect_interface_names(output_text(outputs, 7));

  IdFacts id = parse_id_output(output_text(outputs, 21));
  // Reads id.uid, so it has to stay ahead of the moves below.
  r.sudo = parse_sudo_status(id.uid == "0", find_output(outputs, 22));
  r.uid = std::move(id.uid);
  r.username = std::move(id.username);
  r.groups = std::move(id.groups);

  static constexpr std::pair<RemoteCommandId, std::string_view> kManagers[] = {
      {23, "apt"}, {24, "dnf"}, {25, "yum"}, {26, "pacman"}, {27, "zypper"}};
  r.package_manager = "unknown";
  // The first success wins, so the table order is a ranking: a server where both the dnf and yum
  // commands succeed is reported as "dnf".
  for (const auto& [cmd, name] : kManagers)
    if (output_succeeded(outputs, cmd)) {
      r.package_manager = name;
      break;
    }
  r.init_system = output_succeeded(outputs, 10) ? "systemd" : "unknown";
  r.provider_firewall = "unknown";
}

}  // namespace mvd
