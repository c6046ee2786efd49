/*
 * Walks the process table to label language-model servers and to find the llama-server processes
 * that belong to this program, and turns nvidia-smi's CSV text into rows. The scans filter by
 * process name first, read arguments and executable only for what remains, then decide ownership
 * by process group or by a folder name in the path. The table is a snapshot, so a listed process
 * may be gone when its details are read. An unreadable table gives an empty list, except in the
 * search by model file, which fails instead.
 */
#include "runtime/process_scans.hpp"

#include <algorithm>
#include <filesystem>

#include "app/data_dir.hpp"
#include "hardware/nvidia_smi.hpp"
#include "platform/ascii_text.hpp"
#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "platform/process_table.hpp"
#include "runtime/instance_registry.hpp"

namespace mvd {
namespace {

constexpr std::string_view kScanFailed = "Impossible de vérifier que le processus est arrêté.";
// Development builds of the program are made in folders with this in their name.
constexpr std::string_view kDevBuildMarker = "mirvalde-build";

using platform::ascii_lower;

std::string command_line_of(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  // The joined line serves text searches only: a "|" is replaced and the bounds between arguments
  // are lost. Code that needs one whole argument works on the vector.
  for (auto& c : line)
    if (c == '|') c = '/';
  return line;
}

bool is_llama_server(std::string_view name) { return ascii_lower(trim_white_space(name)) == "llama-server"; }

// A final line feed adds no extra line, and a carriage return before a line feed goes: "a\r\nb\n"
// gives "a" and "b". Empty lines in between stay; the parsers drop them for having too few fields.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string line(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// The fields are views into the line, which must outlive them. An empty line still gives one empty
// field, so f[0] exists in each result.
std::vector<std::string_view> split_commas(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const auto c = line.find(',', start);
    fields.push_back(trim_white_space(line.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start)));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return fields;
}

// The argument names the file: its last path component, or what follows
// "=" in an "--option=path" form, is the whole file name.
bool argument_names_file(std::string_view arg, std::string_view file_name) {
  const auto last = [](std::string_view s) {
    const auto slash = s.rfind('/');
    return slash == std::string_view::npos ? s : s.substr(slash + 1);
  };
  if (last(arg) == file_name) return true;
  // Needed when the value has no slash: "--model=a.gguf" as a whole is not the file name, but the
  // part after "=" is.
  const auto eq = arg.find('=');
  return eq != std::string_view::npos && last(arg.substr(eq + 1)) == file_name;
}

// The argument names the model file itself: the path it gives, read from
// the process's own working folder when relative, is the same file. Two
// models of one file name in different folders are two models.
bool argument_names_model(std::uint32_t pid, std::string_view arg, std::string_view file_name,
                          const std::string& key) {
  // The plain name test comes first, so the link read and the path key are spent only on arguments
  // that end in the right file name.
  if (!argument_names_file(arg, file_name)) return false;
  const auto eq = arg.find('=');
  std::string_view text = arg;
  // Only an option is cut at "=", so a bare path such as "/m/a=b.gguf" stays whole.
  if (eq != std::string_view::npos && arg.starts_with("-")) text = arg.substr(eq + 1);
  std::filesystem::path path{std::string(text)};
  if (path.is_relative()) {
    std::error_code ec;
    // The link cannot be read once the process has ended or when it belongs to another user. The
    // argument then counts as no match, since a relative path means nothing without its folder.
    const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (ec) return false;
    path = cwd / path;
  }
  return model_path_key(path.string()) == key;
}

// A server of this program: one whose process group the program started
// (whatever folder it runs from), or one run from the managed runtime,
// whose folder carries its id (or the older folder name) in its path.
bool in_started_group(std::uint32_t pid) {
  const auto st = platform::process_stat(pid);
  return st && platform::is_started_group(static_cast<pid_t>(st->pgrp));
}

// Both texts must already be in lower case, because the markers are and the search is exact.
bool is_own_server(std::uint32_t pid, std::string_view exe, std::string_view cmd) {
  if (in_started_group(pid)) return true;
  for (std::string_view marker : {"mvd-local-gguf", "runtime local mvd"})
    if (exe.find(marker) != std::string_view::npos || cmd.find(marker) != std::string_view::npos) return true;
  return false;
}

std::string run_nvidia_smi(const char* query) {
  platform::ProcessSpec spec;
  spec.program = "nvidia-smi";
  // These options leave data rows with bare numbers, the form both parsers read. A run that does
  // not start or passes the limit gives empty text, which the parsers turn into no rows.
  spec.args = {query, "--format=csv,noheader,nounits"};
  const auto run = platform::run_bounded(spec, std::chrono::milliseconds(kNvidiaSmiLimitMs), 1u << 20);
  if (!run.started || run.timed_out) return {};
  return platform::decode_utf8_lossy(run.out);
}

}  // namespace

// The name decides first, and the command line counts only for a llama-server. This program's
// markers are tested before those of LM Studio, so a line holding both gives "mvd-llama". A
// llama-server with neither gets no label.
std::optional<std::string> classify_runtime_process(std::string_view name, std::string_view command_line) {
  const std::string n = ascii_lower(trim_white_space(name));
  const std::string cmd = ascii_lower(command_line);
  if (n == "ollama" || n == "ollama app") return "ollama";
  if (n == "lms" || n == "lm studio") return "lmstudio";
  if (n == "llama-server") {
    if (cmd.find("mvd-local-gguf") != std::string::npos || cmd.find("mirvalde") != std::string::npos ||
        cmd.find(kDevBuildMarker) != std::string::npos)
      return "mvd-llama";
    if (cmd.find("lm studio") != std::string::npos || cmd.find("lmstudio") != std::string::npos) return "lmstudio";
  }
  return std::nullopt;
}

std::vector<RuntimeProcess> find_foreign_runtimes() {
  std::vector<RuntimeProcess> out;
  auto all = platform::list_processes();
  if (!all) return out;
  for (const auto& p : *all) {
    const std::string n = ascii_lower(p.name);
    // This list must hold each name that classify_runtime_process can label; one missing here
    // would never be reported.
    if (n != "llama-server" && n != "ollama" && n != "ollama app" && n != "lm studio" && n != "lms") continue;
    const auto cmd = command_line_of(platform::process_arguments(p.pid));
    auto label = classify_runtime_process(p.name, cmd);
    // The classification saw only the name and command line. The process group or the executable's
    // path can still turn "lmstudio" or no label into "mvd-llama".
    if (is_llama_server(p.name) && label != "mvd-llama" &&
        is_own_server(p.pid, ascii_lower(platform::process_executable(p.pid)), ascii_lower(cmd)))
      label = "mvd-llama";
    if (!label) continue;
    const auto stat = platform::process_stat(p.pid);
    // A start time of 0 means that the stat could not be read.
    out.push_back({*label, p.pid, std::string(trim_white_space(p.name)), stat ? stat->start_time : 0});
  }
  return out;
}

// Narrower than is_own_server: the older folder name alone does not make a process count here.
std::vector<std::uint32_t> find_own_server_processes() {
  std::vector<std::uint32_t> out;
  auto all = platform::list_processes();
  if (!all) return out;
  for (const auto& p : *all) {
    if (!is_llama_server(p.name)) continue;
    const auto exe = ascii_lower(platform::process_executable(p.pid));
    const auto cmd = ascii_lower(command_line_of(platform::process_arguments(p.pid)));
    if (in_started_group(p.pid) || exe.find("mvd-local-gguf") != std::string::npos ||
        cmd.find("mvd-local-gguf") != std::string::npos)
      out.push_back(p.pid);
  }
  return out;
}

Result<std::vector<std::uint32_t>> find_model_server_processes(std::string_view model_file) {
  const auto key = model_path_key(model_file);
  std::vector<std::uint32_t> excluded;
  {
    // The registry lock ends with this block, before the slow walk through the process table. Only
    // servers tracked for other models are excluded; a tracked server of this model stays a
    // candidate.
    auto reg = lock_instance_registry();
    for (auto& e : reg.entries())
      if (model_path_key(e.model_file) != key)
        if (const auto pid = process_id(e.job); pid != 0) excluded.push_back(pid);
  }
  auto all = platform::list_processes();
  if (!all) return fail(std::string(kScanFailed));
  const std::string file_name = std::filesystem::path(std::string(trim_white_space(model_file))).filename().string();
  std::vector<std::uint32_t> out;
  // A name this short, such as "a.gg", ends the search with an empty list. The test follows the
  // table read, so an unreadable table is an error even then.
  if (file_name.size() < 5) return out;
  for (const auto& p : *all) {
    if (!is_llama_server(p.name)) continue;
    if (std::find(excluded.begin(), excluded.end(), p.pid) != excluded.end()) continue;
    const auto args = platform::process_arguments(p.pid);
    const auto exe = ascii_lower(platform::process_executable(p.pid));
    const auto cmd = ascii_lower(command_line_of(args));
    if (!is_own_server(p.pid, exe, cmd)) continue;
    bool serves = false;
    // Index 0 is the program itself, so the search starts at 1 and ends at the first match.
    for (std::size_t i = 1; i < args.size() && !serves; ++i) serves = argument_names_model(p.pid, args[i], file_name, key);
    if (serves) out.push_back(p.pid);
  }
  return out;
}

std::vector<GpuMemoryRow> parse_gpu_memory_lines(std::string_view text) {
  std::vector<GpuMemoryRow> rows;
  for (const auto& line : lines_of(text)) {
    const auto f = split_commas(line);
    if (f.size() < 2) continue;
    // "GPU A, 1024" gives the name "GPU A" and 1024; a line whose second field does not read as a
    // number is dropped.
    auto used = read_unsigned(f[1], UINT64_MAX);
    if (!used) continue;
    rows.push_back({std::string(f[0]), *used});
  }
  return rows;
}

std::vector<GpuProcessRow> parse_compute_app_lines(std::string_view text) {
  std::vector<GpuProcessRow> rows;
  for (const auto& line : lines_of(text)) {
    const auto f = split_commas(line);
    if (f.size() < 3) continue;
    // The bound makes the cast to 32 bits below lossless. "4242, llama-server, 2048" gives process
    // 4242 with 2048 in use.
    auto pid = read_unsigned(f[0], UINT32_MAX);
    auto used = read_unsigned(f[2], UINT64_MAX);
    if (!pid || !used) continue;
    rows.push_back({static_cast<std::uint32_t>(*pid), std::string(f[1]), *used});
  }
  return rows;
}

std::string nvidia_smi_query(const char* query) { return run_nvidia_smi(query); }

std::vector<GpuMemoryRow> nvidia_smi_gpu_memory() {
  // The order of the columns asked for must match the field indexes in the parser; the same holds
  // for the query below.
  return parse_gpu_memory_lines(run_nvidia_smi("--query-gpu=name,memory.used"));
}

std::vector<GpuProcessRow> nvidia_smi_compute_apps() {
  return parse_compute_app_lines(run_nvidia_smi("--query-compute-apps=pid,process_name,used_memory"));
}

}  // namespace mvd
