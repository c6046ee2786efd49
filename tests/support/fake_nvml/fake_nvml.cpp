// A stand-in for the NVIDIA management library with the calls the sampler
// uses, its devices scripted by the file FAKE_NVML_SCRIPT names:
//   init_fail                  nvmlInit_v2 fails
//   driver <text>              nvmlSystemGetDriverVersion (fails without it)
//   count <n>                  the device count, in place of the listed number
//   device <name>              a new device (later lines describe it)
//   memory <used bytes>        nvmlDeviceGetMemoryInfo's used figure
//   total <bytes>, free <bytes>  its total and free figures
//   cc <major> <minor>         nvmlDeviceGetCudaComputeCapability
//   handle_fail, name_fail, memory_fail, cc_fail   that call fails for the device
//   rate <gpu %>               nvmlDeviceGetUtilizationRates
//   proc <pid> <used bytes>    one compute process record
//   util <pid> <sm %>          one process utilisation sample
// Built three times: whole, without nvmlDeviceGetProcessUtilization and
// without nvmlDeviceGetCudaComputeCapability.
// Thread-safe as the real library: each init reads the script into a state
// of its own, published whole; states are never freed, so a handle from an
// earlier init stays valid.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Proc {
  unsigned pid;
  unsigned long long used;
};
struct Device {
  std::string name;
  unsigned long long used = 0, total = 0, free = 0;
  int major = 0, minor = 0;
  bool handle_fail = false, name_fail = false, memory_fail = false, cc_fail = false;
  unsigned rate = 0;
  std::vector<Proc> procs;
  std::vector<std::pair<unsigned, unsigned>> utils;
};

struct State {
  bool init_fails = false;
  std::vector<Device> devices;
  std::string driver;
  bool has_driver = false;
  long count_override = -1;
};

std::mutex state_mutex;
std::vector<std::unique_ptr<State>>& all_states() {
  static auto* states = new std::vector<std::unique_ptr<State>>();
  return *states;
}
State* current_state = nullptr;

const State& now() {
  static const State empty;
  std::lock_guard lock(state_mutex);
  return current_state ? *current_state : empty;
}

void read_script(State& st);

void load() {
  auto fresh = std::make_unique<State>();
  read_script(*fresh);
  std::lock_guard lock(state_mutex);
  current_state = fresh.get();
  all_states().push_back(std::move(fresh));
}

void read_script(State& st) {
  auto& devices = st.devices;
  const char* path = std::getenv("FAKE_NVML_SCRIPT");
  if (!path) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "init_fail") st.init_fails = true;
    else if (kind == "driver") {
      std::getline(words >> std::ws, st.driver);
      st.has_driver = true;
    } else if (kind == "count") words >> st.count_override;
    else if (kind == "device") {
      Device d;
      std::getline(words >> std::ws, d.name);
      devices.push_back(d);
    } else if (devices.empty()) continue;
    else if (kind == "memory") words >> devices.back().used;
    else if (kind == "total") words >> devices.back().total;
    else if (kind == "free") words >> devices.back().free;
    else if (kind == "cc") words >> devices.back().major >> devices.back().minor;
    else if (kind == "handle_fail") devices.back().handle_fail = true;
    else if (kind == "name_fail") devices.back().name_fail = true;
    else if (kind == "memory_fail") devices.back().memory_fail = true;
    else if (kind == "cc_fail") devices.back().cc_fail = true;
    else if (kind == "rate") words >> devices.back().rate;
    else if (kind == "proc") {
      Proc p{};
      words >> p.pid >> p.used;
      devices.back().procs.push_back(p);
    } else if (kind == "util") {
      unsigned pid = 0, sm = 0;
      words >> pid >> sm;
      devices.back().utils.emplace_back(pid, sm);
    }
  }
}

struct ProcessInfoV3 {
  unsigned pid;
  unsigned long long used;
  unsigned gi, ci;
};
struct UtilSample {
  unsigned pid;
  unsigned long long ts;
  unsigned sm, mem, enc, dec;
};
struct MemoryInfo {
  unsigned long long total, free, used;
};
struct Utilization {
  unsigned gpu, memory;
};

constexpr int kSuccess = 0, kInvalid = 2, kInsufficient = 7, kUnknown = 999;

Device* dev(void* h) { return static_cast<Device*>(h); }

}  // namespace

extern "C" {

int nvmlInit_v2() {
  load();
  return now().init_fails ? kUnknown : kSuccess;
}
int nvmlShutdown() { return kSuccess; }
int nvmlDeviceGetCount_v2(unsigned* n) {
  const State& st = now();
  *n = st.count_override >= 0 ? static_cast<unsigned>(st.count_override) : static_cast<unsigned>(st.devices.size());
  return kSuccess;
}
int nvmlDeviceGetCount(unsigned* n) { return nvmlDeviceGetCount_v2(n); }
int nvmlDeviceGetHandleByIndex_v2(unsigned i, void** h) {
  const auto& devices = now().devices;
  if (i >= devices.size() || devices[i].handle_fail) return kInvalid;
  *h = const_cast<Device*>(&devices[i]);
  return kSuccess;
}
int nvmlDeviceGetHandleByIndex(unsigned i, void** h) { return nvmlDeviceGetHandleByIndex_v2(i, h); }
int nvmlSystemGetDriverVersion(char* buf, unsigned len) {
  const State& st = now();
  if (!st.has_driver) return kUnknown;
  if (st.driver.size() + 1 > len) return kInsufficient;
  std::memcpy(buf, st.driver.c_str(), st.driver.size() + 1);
  return kSuccess;
}
#ifndef FAKE_NVML_NO_CUDA_CAPABILITY
int nvmlDeviceGetCudaComputeCapability(void* h, int* major, int* minor) {
  if (dev(h)->cc_fail) return kUnknown;
  *major = dev(h)->major;
  *minor = dev(h)->minor;
  return kSuccess;
}
#endif
int nvmlDeviceGetName(void* h, char* buf, unsigned len) {
  if (dev(h)->name_fail) return kUnknown;
  if (dev(h)->name.size() + 1 > len) return kInsufficient;
  std::memcpy(buf, dev(h)->name.c_str(), dev(h)->name.size() + 1);
  return kSuccess;
}
int nvmlDeviceGetComputeRunningProcesses_v3(void* h, unsigned* count, ProcessInfoV3* out) {
  const auto& procs = dev(h)->procs;
  if (!out || *count < procs.size()) {
    *count = static_cast<unsigned>(procs.size());
    return procs.empty() ? kSuccess : kInsufficient;
  }
  for (std::size_t i = 0; i < procs.size(); ++i) out[i] = ProcessInfoV3{procs[i].pid, procs[i].used, 0, 0};
  *count = static_cast<unsigned>(procs.size());
  return kSuccess;
}
int nvmlDeviceGetMemoryInfo(void* h, MemoryInfo* m) {
  if (dev(h)->memory_fail) return kUnknown;
  *m = MemoryInfo{dev(h)->total, dev(h)->free, dev(h)->used};
  return kSuccess;
}
int nvmlDeviceGetUtilizationRates(void* h, Utilization* u) {
  *u = Utilization{dev(h)->rate, 0};
  return kSuccess;
}
#ifndef FAKE_NVML_NO_PROCESS_UTILIZATION
int nvmlDeviceGetProcessUtilization(void* h, UtilSample* out, unsigned* count, unsigned long long) {
  const auto& utils = dev(h)->utils;
  if (!out || *count < utils.size()) {
    *count = static_cast<unsigned>(utils.size());
    return kInsufficient;
  }
  for (std::size_t i = 0; i < utils.size(); ++i) out[i] = UtilSample{utils[i].first, 1, utils[i].second, 0, 0, 0};
  *count = static_cast<unsigned>(utils.size());
  return kSuccess;
}
#endif
}
