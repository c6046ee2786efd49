#include "platform/nvml.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "platform/process_output.hpp"

namespace mvd::platform {
namespace {

// The library's published calling convention: status 0 is success.
using Ret = int;
using Device = void*;

struct ProcessInfoV3 {  // 24 bytes
  unsigned int pid;
  unsigned long long used_gpu_memory;
  unsigned int gpu_instance_id;
  unsigned int compute_instance_id;
};
struct UtilSample {  // 32 bytes
  unsigned int pid;
  unsigned long long time_stamp;
  unsigned int sm_util;
  unsigned int mem_util;
  unsigned int enc_util;
  unsigned int dec_util;
};
struct MemoryInfo {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
struct Utilization {
  unsigned int gpu;
  unsigned int memory;
};
static_assert(sizeof(ProcessInfoV3) == 24 && sizeof(UtilSample) == 32);

constexpr unsigned long long kNotAvailable = ~0ull;
constexpr unsigned kMaxProcesses = 63;
constexpr unsigned kMaxSamples = 127;
constexpr unsigned kNameBytes = 96;

std::mutex path_mutex;
std::string& library_override() {
  static std::string p;
  return p;
}

std::string library_path() {
  std::lock_guard lock(path_mutex);
  return library_override().empty() ? std::string("libnvidia-ml.so.1") : library_override();
}

// One loaded and initialised library for one call.
class Nvml {
 public:
  Nvml() {
    handle_ = ::dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    init_ = sym<Ret (*)()>("nvmlInit_v2");
    shutdown_ = sym<Ret (*)()>("nvmlShutdown");
    count_ = sym<Ret (*)(unsigned*)>("nvmlDeviceGetCount_v2");
    handle_by_index = sym<Ret (*)(unsigned, Device*)>("nvmlDeviceGetHandleByIndex_v2");
    name = sym<Ret (*)(Device, char*, unsigned)>("nvmlDeviceGetName");
    processes = sym<Ret (*)(Device, unsigned*, ProcessInfoV3*)>("nvmlDeviceGetComputeRunningProcesses_v3");
  }
  ~Nvml() {
    if (initialised_ && shutdown_) shutdown_();
    if (handle_) ::dlclose(handle_);
  }
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;

  // The device count once the base functions resolve and the library starts.
  std::optional<unsigned> start() {
    if (!handle_ || !init_ || !count_ || !handle_by_index || !name || !processes) return std::nullopt;
    if (init_() != 0) return std::nullopt;
    initialised_ = true;
    unsigned n = 0;
    if (count_(&n) != 0) return std::nullopt;
    return n;
  }

  template <class F>
  F sym(const char* s) {
    return handle_ ? reinterpret_cast<F>(::dlsym(handle_, s)) : nullptr;
  }

  std::optional<std::string> device_name(Device d) {
    char buf[kNameBytes] = {};
    if (name(d, buf, kNameBytes) != 0) return std::nullopt;
    buf[kNameBytes - 1] = 0;
    return std::string(trim(decode_utf8_lossy(std::string_view(buf))));
  }

  // The process records of a device, when there are 1 to 63.
  std::optional<std::vector<ProcessInfoV3>> process_list(Device d) {
    unsigned count = 0;
    (void)processes(d, &count, nullptr);
    if (count < 1 || count > kMaxProcesses) return std::nullopt;
    std::vector<ProcessInfoV3> list(count, ProcessInfoV3{});
    if (processes(d, &count, list.data()) != 0) return std::nullopt;
    list.resize(std::min<std::size_t>(count, list.size()));
    return list;
  }

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  }

  Ret (*handle_by_index)(unsigned, Device*) = nullptr;
  Ret (*name)(Device, char*, unsigned) = nullptr;
  Ret (*processes)(Device, unsigned*, ProcessInfoV3*) = nullptr;

 private:
  void* handle_ = nullptr;
  bool initialised_ = false;
  Ret (*init_)() = nullptr;
  Ret (*shutdown_)() = nullptr;
  Ret (*count_)(unsigned*) = nullptr;
};

const ProcessInfoV3* find_pid(const std::vector<ProcessInfoV3>& list, std::uint32_t pid) {
  for (const auto& p : list)
    if (p.pid == pid) return &p;
  return nullptr;
}

// A fixed-size text buffer filled by the library: up to its first NUL (the
// last byte forced to 0), lossy UTF-8, trimmed.
std::string buffer_text(char* buf, std::size_t size) {
  buf[size - 1] = 0;
  return std::string(Nvml::trim(decode_utf8_lossy(std::string_view(buf))));
}

}  // namespace

NvmlInventory nvml_inventory() {
  NvmlInventory out;
  void* handle = ::dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return out;
  const auto sym = [&](const char* s) { return ::dlsym(handle, s); };
  const auto init = reinterpret_cast<Ret (*)()>(sym("nvmlInit_v2"));
  const auto shutdown = reinterpret_cast<Ret (*)()>(sym("nvmlShutdown"));
  const auto driver = reinterpret_cast<Ret (*)(char*, unsigned)>(sym("nvmlSystemGetDriverVersion"));
  const auto count = reinterpret_cast<Ret (*)(unsigned*)>(sym("nvmlDeviceGetCount"));
  const auto by_index = reinterpret_cast<Ret (*)(unsigned, Device*)>(sym("nvmlDeviceGetHandleByIndex"));
  const auto name = reinterpret_cast<Ret (*)(Device, char*, unsigned)>(sym("nvmlDeviceGetName"));
  const auto memory = reinterpret_cast<Ret (*)(Device, MemoryInfo*)>(sym("nvmlDeviceGetMemoryInfo"));
  const auto capability = reinterpret_cast<Ret (*)(Device, int*, int*)>(sym("nvmlDeviceGetCudaComputeCapability"));
  if (!init || !shutdown || !driver || !count || !by_index || !name || !memory || !capability || init() != 0) {
    ::dlclose(handle);
    return out;
  }
  out.available = true;
  char version[80] = {};
  if (driver(version, sizeof version) == 0) out.driver = buffer_text(version, sizeof version);
  unsigned n = 0;
  if (count(&n) == 0) {
    for (unsigned i = 0; i < std::min(n, kNvmlInventoryMaxDevices); ++i) {
      Device d = nullptr;
      if (by_index(i, &d) != 0 || d == nullptr) continue;
      NvmlInventoryDevice dev;
      dev.index = i;
      char text[kNameBytes] = {};
      dev.name = name(d, text, kNameBytes) == 0 ? buffer_text(text, kNameBytes) : "NVIDIA " + std::to_string(i);
      MemoryInfo m{};
      if (memory(d, &m) == 0) {
        dev.total_bytes = m.total;
        dev.free_bytes = m.free;
      }
      int major = 0, minor = 0;
      if (capability(d, &major, &minor) != 0) continue;
      dev.capability_major = std::max(major, 0);
      dev.capability_minor = std::max(minor, 0);
      out.devices.push_back(std::move(dev));
    }
  }
  shutdown();
  ::dlclose(handle);
  return out;
}

void set_nvml_library_for_tests(std::string path) {
  std::lock_guard lock(path_mutex);
  library_override() = std::move(path);
}

NvmlProcessUsage nvml_process_gpu_usage(std::uint32_t pid) {
  NvmlProcessUsage out;
  Nvml lib;
  const auto count = lib.start();
  if (!count) return out;
  const auto utilization =
      lib.sym<Ret (*)(Device, UtilSample*, unsigned*, unsigned long long)>("nvmlDeviceGetProcessUtilization");
  for (unsigned i = 0; i < *count; ++i) {
    Device d = nullptr;
    if (lib.handle_by_index(i, &d) != 0) continue;
    if (out.device_name.empty())
      if (auto n = lib.device_name(d)) out.device_name = *n;
    if (auto list = lib.process_list(d))
      if (const auto* p = find_pid(*list, pid); p && p->used_gpu_memory != kNotAvailable)
        out.vram_bytes = out.vram_bytes.value_or(0) + p->used_gpu_memory;
    if (!utilization) continue;
    unsigned samples = 0;
    (void)utilization(d, nullptr, &samples, 0);
    if (samples < 1 || samples > kMaxSamples) continue;
    std::vector<UtilSample> buf(samples, UtilSample{});
    if (utilization(d, buf.data(), &samples, 0) != 0) continue;
    buf.resize(std::min<std::size_t>(samples, buf.size()));
    for (const auto& s : buf)
      if (s.pid == pid) {
        out.gpu_pct = static_cast<float>(s.sm_util);
        break;
      }
  }
  return out;
}

std::vector<NvmlDeviceFigures> nvml_device_stats(std::uint32_t pid) {
  std::vector<NvmlDeviceFigures> out;
  Nvml lib;
  const auto memory = lib.sym<Ret (*)(Device, MemoryInfo*)>("nvmlDeviceGetMemoryInfo");
  const auto rates = lib.sym<Ret (*)(Device, Utilization*)>("nvmlDeviceGetUtilizationRates");
  if (!memory || !rates) return out;
  const auto count = lib.start();
  if (!count) return out;
  for (unsigned i = 0; i < *count; ++i) {
    Device d = nullptr;
    if (lib.handle_by_index(i, &d) != 0) continue;
    const auto list = lib.process_list(d);
    if (!list || !find_pid(*list, pid)) continue;
    NvmlDeviceFigures g;
    g.name = lib.device_name(d).value_or("");
    MemoryInfo m{};
    if (memory(d, &m) == 0 && m.used != kNotAvailable) g.vram_bytes = m.used;
    Utilization u{};
    if (rates(d, &u) == 0) g.gpu_pct = static_cast<float>(u.gpu);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace mvd::platform
