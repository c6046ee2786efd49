/*
 * Checks the runtime and model files a user names, stamps a binary so that its captured texts can
 * be reused while the file stays the same, and probes the device list for each GPU row. The stamp
 * from binary_file_stamp is the cache key. runtime_help_text has to come before
 * runtime_list_devices, because only the help call creates an entry. One mutex guards the cache
 * and is not held while a child process runs. A run that fails to start or passes its three
 * seconds gives empty text.
 */
#include "runtime/runtime_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "app/refusal_codes.hpp"
#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "runtime/help_parsers.hpp"
#include "runtime/job_process.hpp"
#include "runtime/managed_runtime.hpp"

namespace mvd {
namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFileTimeEpoch = 116444736000000000ull;

std::uint64_t file_time(const statx_timestamp& t) {
  // One second is 10,000,000 intervals and the rest below 100 ns is cut: 1 s and 250 ns give
  // 10,000,002 before the epoch is added. A time before 1970 is negative, and the unsigned
  // addition wraps back to the right value.
  const std::int64_t ns100 = t.tv_sec * 10000000ll + t.tv_nsec / 100;
  return static_cast<std::uint64_t>(ns100) + kFileTimeEpoch;
}

std::uint64_t rotl1(std::uint64_t v) { return (v << 1) | (v >> 63); }

// The texts one binary printed, valid while its proof still matches. devices has no value until
// the device list has been asked for.
struct TextEntry {
  BinaryProof proof;
  std::string help;
  std::optional<std::string> devices;
};
std::mutex text_cache_mutex;
// Never destroyed, so that a late call at exit still finds it. Hold text_cache_mutex for as long
// as the reference or an entry is in use.
std::vector<TextEntry>& text_cache() {
  static auto* v = new std::vector<TextEntry>();
  return *v;
}

// A zero byte would cut the path short in the C calls that take it, so the file checked would not
// be the one named.
bool bad_path_text(std::string_view s) {
  return s.empty() || s.find('\0') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
         s.find('\r') != std::string_view::npos;
}

std::string run_captured(const std::filesystem::path& exe, std::string_view argument,
                         const std::vector<std::string>& env_remove = {},
                         const std::vector<std::pair<std::string, std::string>>& env_set = {}) {
  platform::ProcessSpec spec;
  spec.program = exe.string();
  // A program name without a slash would be looked up in PATH. The prefix ties it to the working
  // folder: "llama-server" becomes "./llama-server".
  if (spec.program.find('/') == std::string::npos) spec.program = "./" + spec.program;
  spec.args = {std::string(argument)};
  spec.env_remove = env_remove;
  spec.env_set = env_set;
  confine_server_spec(spec);
  const auto run = platform::run_bounded(spec, std::chrono::seconds(3));
  if (!run.started || run.timed_out) return {};
  // Programs print such texts on either stream, so both are kept, standard output first whatever
  // the order of printing.
  return platform::decode_utf8_lossy(run.out) + platform::decode_utf8_lossy(run.err);
}

}  // namespace

std::string u128_decimal(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    // Digits come out lowest first, so each goes to the front: 120 yields "0", "20", "120". Zero
    // is handled above because the loop would leave it empty.
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Not a plain equality: a proof with an empty path equals nothing, not even itself, so a default
// proof never finds a cache entry.
bool BinaryProof::eq(const BinaryProof& o) const {
  return !path.empty() && path == o.path && size == o.size && modified_unix_nanos == o.modified_unix_nanos &&
         file_token == o.file_token;
}

std::string BinaryProof::text() const {
  std::string quoted = "\"";
  const std::string shown = platform::decode_utf8_lossy(path);
  for (std::size_t i = 0; i < shown.size();) {
    const auto c = static_cast<unsigned char>(shown[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = c;
    if (len > 1) {
      // The mask keeps the lead byte's payload bits, and each further byte adds six. For "é",
      // bytes C3 A9, the mask is 1F, and 3 shifted by six with 29 gives E9.
      cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len && i + k < shown.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(shown[i + k]) & 0x3F);
    }
    if (cp == '\\') quoted += "\\\\";
    else if (cp == '"') quoted += "\\\"";
    else if (cp == '\t') quoted += "\\t";
    else if (cp == '\r') quoted += "\\r";
    else if (cp == '\n') quoted += "\\n";
    else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
             (cp >= 0x2028 && cp <= 0x202E) || cp == 0xFEFF) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      quoted += buf;
    } else {
      quoted.append(shown, i, len);
    }
    i += len;
  }
  quoted += "\"";
  return "BinaryProof { path: " + quoted + ", size: " + std::to_string(size) +
         ", modified_unix_nanos: " + u128_decimal(modified_unix_nanos) + ", file_token: " + std::to_string(file_token) +
         " }";
}

Result<BinaryProof> binary_file_stamp(const std::filesystem::path& path) {
  struct statx st {};
  // Flag 0 follows a symbolic link, so the stamp describes the file behind it while path stays as
  // given.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return fail("Binaire illisible.");
  BinaryProof p;
  p.path = path.string();
  p.size = st.stx_size;
  const auto& m = st.stx_mtime;
  p.modified_unix_nanos = m.tv_sec < 0 ? 0 : static_cast<u128>(m.tv_sec) * 1000000000u + m.tv_nsec;
  // Without a birth time the status-change time is the closest thing.
  const statx_timestamp& created = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  // Both times are often equal, and a plain exclusive or would then give 0 for every such file.
  // Rotating one of them first keeps the token tied to the time.
  p.file_token = file_time(created) ^ rotl1(file_time(m));
  return p;
}

// Tests that the path names a regular file, with links followed; the execute permission is not
// looked at.
Result<std::filesystem::path> check_runtime_executable(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (bad_path_text(t)) return fail(i18n_translate("local.executable_missing"));
  const std::filesystem::path p{std::string(t)};
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(status)) return fail(i18n_translate("local.executable_missing"));
  if (!std::filesystem::is_regular_file(status)) return fail(i18n_translate("local.not_file"));
  return p;
}

// Only the refusals for a bad or missing path carry the refusal code; the others give text alone.
Result<std::filesystem::path> check_model_file(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (bad_path_text(t)) return fail(i18n_translate("local.model_missing"), std::string(refusal::kModelMissing));
  const std::filesystem::path p{std::string(t)};
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(status)) return fail(i18n_translate("local.model_missing"), std::string(refusal::kModelMissing));
  if (!std::filesystem::is_regular_file(status)) return fail(i18n_translate("local.not_file"));
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an ending, so ".gguf" is refused while
  // "a.Q4.GGUF" passes.
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != "gguf") return fail(i18n_translate("local.not_gguf"));
  // Opening the file is the real test of read permission. It is closed at once, so a later open
  // can still fail.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(i18n_translate("local.unreadable"));
  ::close(fd);
  return p;
}

std::string capture_runtime_output(const std::filesystem::path& executable, std::string_view argument) {
  return run_captured(executable, argument);
}

std::string runtime_help_text(const BinaryProof& proof, const std::filesystem::path& executable) {
  {
    std::lock_guard lock(text_cache_mutex);
    for (const auto& e : text_cache())
      if (e.proof.eq(proof)) return e.help;
  }
  std::string help = capture_runtime_output(executable, "--help");
  std::lock_guard lock(text_cache_mutex);
  auto& cache = text_cache();
  // Matching by path alone removes entries with an outdated stamp, and one that another thread
  // added during the run, so a path has at most one entry. Its device text goes with it.
  std::erase_if(cache, [&](const TextEntry& e) { return e.proof.path == proof.path; });
  // Empty help is not stored, so the next call runs the binary again.
  if (!help.empty()) cache.push_back({proof, help, std::nullopt});
  return help;
}

std::string runtime_list_devices(const BinaryProof& proof, const std::filesystem::path& executable) {
  {
    std::lock_guard lock(text_cache_mutex);
    for (const auto& e : text_cache())
      if (e.proof.eq(proof) && e.devices) return *e.devices;
  }
  std::string devices = capture_runtime_output(executable, "--list-devices");
  std::lock_guard lock(text_cache_mutex);
  // The text is kept only when the help call has left an entry for this proof; otherwise each call
  // runs the binary again.
  for (auto& e : text_cache())
    if (e.proof.eq(proof)) {
      e.devices = devices;
      break;
    }
  return devices;
}

// Expects lower-case words and folds them into three names, so "vulkan" counts as "amd" and "cuda"
// as "nvidia".
std::optional<std::string> backend_vendor(std::string_view w) {
  if (w == "amd" || w == "vulkan") return "amd";
  if (w == "nvidia" || w == "cuda") return "nvidia";
  if (w == "cpu") return "cpu";
  return std::nullopt;
}

std::vector<RuntimeDeviceProbe> probe_runtime_devices(const std::vector<std::filesystem::path>& dirs,
                                                      const std::vector<PlanGpuRow>& rows,
                                                      const std::optional<std::string>& gpu_id) {
  std::vector<RuntimeDeviceProbe> out;
  for (const auto& row : rows) {
    // A row is left out when its id is not the one asked for, its backend is unknown, or no binary
    // can be found or stamped. The result can thus be shorter than rows.
    if (gpu_id && row.id != *gpu_id) continue;
    auto vendor = backend_vendor(row.backend);
    if (!vendor) continue;
    auto exe = managed_runtime_executable_for_backend(dirs, *vendor);
    if (!exe) continue;
    auto proof = binary_file_stamp(*exe);
    if (!proof) continue;
    RuntimeDeviceProbe probe;
    probe.vendor = *vendor;
    probe.executable = exe->string();
    probe.gpu = row;
    probe.device_selection = planning::parse_runtime_help(runtime_help_text(*proof, *exe)).device_selection;
    probe.isolation_variable = *vendor == "amd" ? "GGML_VK_VISIBLE_DEVICES" : "CUDA_VISIBLE_DEVICES";
    probe.isolation_value = std::to_string(row.device_index);
    // The cached device list does not fit here: it is kept per binary, while this answer depends
    // on the row. Both variables are removed and one is set, so an inherited value cannot add its
    // own limit. Index 1 on "nvidia" runs with CUDA_VISIBLE_DEVICES=1.
    if (probe.device_selection)
      probe.device_list = run_captured(*exe, "--list-devices", {"CUDA_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES"},
                                       {{probe.isolation_variable, probe.isolation_value}});
    out.push_back(std::move(probe));
  }
  return out;
}

}  // namespace mvd
