// The rules shared by every parser of the inspection outputs, and the
// parsing of the system identity, processor, memory, disks, host name,
// interfaces, user, sudo, package manager and init system. Pure: no state,
// no remote call, never fails; whatever is missing leaves its fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/admin/remote_command_table.hpp"

namespace mvd {

using InspectionOutputs = std::vector<InspectionOutput>;

// The first entry of the command; none when the command is absent.
const InspectionOutput* find_output(const InspectionOutputs& outputs, RemoteCommandId id);

// stdout when it is not blank, else stderr, untrimmed; empty when absent.
std::string output_text(const InspectionOutputs& outputs, RemoteCommandId id);
// Present, not timed out, exit status 0.
bool output_succeeded(const InspectionOutputs& outputs, RemoteCommandId id);
// stdout, one blank, stderr.
std::string joined_output_text(const InspectionOutput& output);
bool output_not_found(const InspectionOutput& output);
bool output_permission_denied(const InspectionOutput& output);

// Split after each "\n" (and a "\r" before it); no empty last line.
std::vector<std::string_view> text_lines(std::string_view text);
std::vector<std::string_view> text_words(std::string_view text);
bool text_contains(std::string_view text, std::string_view part);

// An optional "+", then ASCII digits only, fitting the width.
std::optional<std::uint8_t> parse_u8(std::string_view text);
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The value of the first line whose key matches exactly, quotes removed.
std::string os_release_value(std::string_view text, std::string_view key);
// The word at `column` of the first "Mem:" row as a number.
std::optional<std::uint64_t> parse_memory_row(std::string_view text, std::size_t column);
std::vector<DiskEntry> parse_disks(std::string_view text);
std::vector<std::string> collect_interface_names(std::string_view text);

// The text after the first marker up to `end` (or the end), trimmed.
std::string text_between(std::string_view text, std::string_view marker, char end);
std::vector<std::string> collect_group_names(std::string_view text);

struct IdFacts {
  std::string uid;
  std::string username;
  std::vector<std::string> groups;
};
IdFacts parse_id_output(std::string_view text);

// From the root test and the output of "sudo -n true" (none: not run).
SudoStatus parse_sudo_status(bool root, const InspectionOutput* sudo);
// The same from the text "id" printed; used beyond the inspection too.
SudoStatus sudo_status_from_outputs(std::string_view id_text, const std::optional<InspectionOutput>& sudo);

// Fills the identity, processor, memory, disks, host name, interfaces,
// user, sudo, package manager and init system of `report`.
void parse_system_fields(const InspectionOutputs& outputs, RemoteInspection& report);

}  // namespace mvd
