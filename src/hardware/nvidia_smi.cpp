/*
 * Runs nvidia-smi under a time and size bound and turns its CSV output into samples, or tells why
 * it could not. query_nvidia_smi_gpus asks for the full field list, may fall back to the short
 * one, and hands the text to parse_nvidia_smi_rows, which cuts lines into cells and cells into
 * numbers. A start that fails is remembered with a print of PATH, shared between threads under a
 * mutex, and answered again without a new attempt while the print stays equal.
 * parse_nvidia_smi_csv and read_unsigned work on text alone and touch none of that state.
 */
#include "hardware/nvidia_smi.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/ascii_text.hpp"
#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::chrono::milliseconds kRunLimit{1500};
constexpr std::size_t kStreamCap = 1u << 20;
// Doubles as a marker: query_nvidia_smi_gpus looks for this prefix to tell a failed start from a
// failed run, so start errors must begin with it.
constexpr std::string_view kStartFailure = "Impossible de lancer le processus: ";

bool is_absent_word(std::string_view t) { return t.empty() || t == "-" || platform::ascii_iequal(t, "n/a"); }

// After one optional plus the next character must be a digit, so "+3" is 3 while "++3", "-3", "3a"
// and a value over 32 bits give none.
std::optional<std::uint32_t> parse_index(std::string_view cell) {
  if (!cell.empty() && cell.front() == '+') cell.remove_prefix(1);
  if (cell.empty() || cell.front() < '0' || cell.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
  if (ec != std::errc() || end != cell.data() + cell.size()) return std::nullopt;
  return v;
}

// The views point into the caller's text and last no longer than it. Empty cells are kept, so
// later cells stay at their column: "0,,5" gives three cells.
std::vector<std::string_view> split_cells(std::string_view line) {
  std::vector<std::string_view> cells;
  for (;;) {
    const auto comma = line.find(',');
    cells.push_back(trim_white_space(line.substr(0, comma)));
    if (comma == std::string_view::npos) return cells;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::uint64_t> read_unsigned(std::string_view field, std::uint64_t max) {
  std::string_view t = trim_white_space(field);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot overflow. With max 4294967295 and v 429496729, a next
    // digit 5 gives the bound 429496729 and passes; a 6 gives 429496728 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<float> parse_smi_number(std::string_view cell) {
  std::string_view t = trim_white_space(cell);
  if (is_absent_word(t) || platform::ascii_iequal(t, "[not supported]")) return std::nullopt;
  // from_chars takes a minus sign but not a plus one.
  if (t.front() == '+') {
    t.remove_prefix(1);
    // Without the sign check "+-5" would be read as -5, because from_chars takes the minus that is
    // left.
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  }
  float v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The number must fill the whole cell: "45 W" gives none, not 45.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::vector<NvidiaGpuSample> parse_nvidia_smi_rows(std::string_view output, bool full) {
  std::vector<NvidiaGpuSample> samples;
  // The counts and the cell numbers below follow the order of kNvidiaSmiFullFields and
  // kNvidiaSmiFallbackFields; a change to either list must be made here too.
  const std::size_t need = full ? 12 : 8;
  while (!output.empty()) {
    const auto lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    // A last line without a newline takes all that is left, which ends the loop.
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_white_space(line).empty()) continue;
    const auto c = split_cells(line);
    if (c.size() < need) continue;
    NvidiaGpuSample s;
    // An unreadable index becomes the row's position among the rows accepted so far: the third
    // accepted row gets 2. Rows skipped for too few cells do not count.
    s.index = parse_index(c[0]).value_or(static_cast<std::uint32_t>(samples.size()));
    s.name = std::string(c[1]);
    if (full) {
      s.utilization_gpu = parse_smi_number(c[2]);
      s.utilization_memory = parse_smi_number(c[3]);
      s.memory_used_mb = parse_smi_number(c[4]);
      s.memory_total_mb = parse_smi_number(c[5]);
      s.temperature_gpu_c = parse_smi_number(c[6]);
      s.power_draw_w = parse_smi_number(c[7]);
      s.fan_speed_pct = parse_smi_number(c[8]);
      s.graphics_clock_mhz = parse_smi_number(c[9]);
      s.memory_clock_mhz = parse_smi_number(c[10]);
      if (!is_absent_word(c[11])) s.performance_state = std::string(c[11]);
    } else {
      // The short list has no memory utilization, so the cells after c[2] sit one place earlier
      // than above. That field, the clocks and the performance state stay unset.
      s.utilization_gpu = parse_smi_number(c[2]);
      s.memory_used_mb = parse_smi_number(c[3]);
      s.memory_total_mb = parse_smi_number(c[4]);
      s.temperature_gpu_c = parse_smi_number(c[5]);
      s.power_draw_w = parse_smi_number(c[6]);
      s.fan_speed_pct = parse_smi_number(c[7]);
    }
    samples.push_back(std::move(s));
  }
  return samples;
}

namespace {

// What a start of "nvidia-smi" would find: for each PATH folder, the
// identity and change time of the nvidia-smi in it, or the lookup's error.
// Equal prints mean that a start that failed would fail again.
std::string path_print() {
  const char* path = std::getenv("PATH");
  std::string print = path == nullptr ? std::string("\n") : std::string(path) + "\n";
  std::string_view rest = path == nullptr ? std::string_view() : std::string_view(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    struct stat st {};
    // An empty part of PATH means the current folder. The last part is looked up before the loop
    // ends, so "/usr/bin:" makes two lookups.
    const std::string tool = (folder.empty() ? std::string(".") : folder) + "/nvidia-smi";
    // Mode and change time belong to the print so that making an existing file executable also
    // counts as a change.
    if (::stat(tool.c_str(), &st) == 0)
      print += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mode) + ":" +
               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
    else
      print += "e" + std::to_string(errno) + "\n";
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return print;
}

// The last start that failed, with the PATH it failed on: the page asks
// every second, and on a machine without the tool a start attempt costs
// far more than the lookups that tell nothing has changed.
struct StartFailure {
  // Guards both strings below, which must change together.
  std::mutex mutex;
  std::string print;
  // Empty while no start has failed.
  std::string message;
};
StartFailure& last_start_failure() {
  // Never destroyed, so a thread still running while the program exits can use it.
  static auto* failure = new StartFailure();
  return *failure;
}

}  // namespace

Result<std::string> run_nvidia_smi(std::string_view fields) {
  StartFailure& failed = last_start_failure();
  // Taken before the start: if the tool appears between the print and a failed attempt, the next
  // print differs and a new start is tried.
  const std::string print = path_print();
  {
    // The lock covers the comparison only, not the run, so one slow run does not hold up other
    // callers.
    std::lock_guard lock(failed.mutex);
    if (!failed.message.empty() && failed.print == print) return fail(failed.message);
  }
  platform::ProcessSpec spec;
  spec.program = "nvidia-smi";
  spec.args = {"--query-gpu=" + std::string(fields), "--format=csv,noheader,nounits"};
  platform::BoundedRun bounds;
  bounds.limit = kRunLimit;
  bounds.max_out = kStreamCap;
  bounds.max_err = kStreamCap;
  const auto run = platform::run_bounded(std::move(spec), bounds);
  // Only a failed start is remembered. A timeout or an error exit may pass, so those are tried
  // afresh on the next call.
  if (!run.started) {
    std::lock_guard lock(failed.mutex);
    failed.print = print;
    failed.message = std::string(kStartFailure) + run.start_error;
    return fail(failed.message);
  }
  if (run.timed_out) return fail("timeout");
  if (run.status.exit_code == 0) return platform::decode_utf8_lossy(run.out);
  // The trimmed text is copied in this same statement, before the decoded temporary it came from
  // is gone.
  const std::string err(trim_white_space(platform::decode_utf8_lossy(run.err)));
  return fail(err.empty() ? std::string("nvidia-smi a retourné une erreur") : err);
}

// The short list is tried after a timeout or an error exit of the full one, as when the tool
// refuses a field it does not know. Output that parses to no rows is still a success, with an
// empty list.
Result<std::vector<NvidiaGpuSample>> query_nvidia_smi_gpus() {
  auto full = run_nvidia_smi(kNvidiaSmiFullFields);
  if (full.ok()) return parse_nvidia_smi_rows(full.value(), true);
  // A tool that cannot be started fails the short list the same way.
  if (full.message().starts_with(kStartFailure)) return fail(full.message());
  auto out = TRY(run_nvidia_smi(kNvidiaSmiFallbackFields));
  return parse_nvidia_smi_rows(out, false);
}

// Works line by line and skips what it cannot read: "0, 8.6", "1, 5.2" and "2, 6.1" on three lines
// give "0,2". Cells after the second are ignored.
std::optional<std::string> parse_nvidia_smi_csv(std::string_view text) {
  std::string accepted;
  bool any = false;
  for (std::size_t start = 0; start < text.size();) {
    const auto lf = text.find('\n', start);
    const std::string_view line =
        trim_white_space(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line.empty()) continue;
    const auto c1 = line.find(',');
    if (c1 == std::string_view::npos) continue;
    const std::string_view index = trim_white_space(line.substr(0, c1));
    const auto c2 = line.find(',', c1 + 1);
    const std::string_view cap =
        trim_white_space(line.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1));
    // Digits only, with no sign, because the index text is copied into the answer as it stands.
    if (index.empty() || index.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const auto dot = cap.find('.');
    const std::string_view major_text = cap.substr(0, dot);
    std::string_view minor_text = "0";
    if (dot != std::string_view::npos) {
      const auto dot2 = cap.find('.', dot + 1);
      minor_text = cap.substr(dot + 1, dot2 == std::string_view::npos ? std::string_view::npos : dot2 - dot - 1);
    }
    // No trimming inside: a blank before the point spoils the number.
    if (major_text != trim_white_space(major_text)) continue;
    const auto major = read_unsigned(major_text, UINT32_MAX);
    if (!major) continue;
    bool ok = *major >= 7;
    // The minor part matters only for major 6. A missing one counts as 0, so "6" is refused and
    // "7" accepted; in "6.1.2" it is "1".
    if (*major == 6 && minor_text == trim_white_space(minor_text)) {
      const auto minor = read_unsigned(minor_text, UINT32_MAX);
      ok = minor && *minor >= 1;
    }
    if (!ok) continue;
    if (any) accepted += ',';
    accepted += index;
    any = true;
  }
  if (!any) return std::nullopt;
  return accepted;
}

}  // namespace mvd
