// A stand-in for the NVIDIA management library with the calls the sampler
// uses, its devices scripted by the file FAKE_NVML_SCRIPT names:
//   init_fail                  nvmlInit_v2 fails
//   device <name>              a new device (later lines describe it)
//   memory <used bytes>        nvmlDeviceGetMemoryInfo's used figure
//   rate <gpu %>               nvmlDeviceGetUtilizationRates
//   proc <pid> <used bytes>    one compute process record
//   util <pid> <sm %>          one process utilisation sample
// Built twice: with and without nvmlDeviceGetProcessUtilization.
#include <cstdlib>
#include <cstring>
#include <fstream>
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
  unsigned long long used = 0;
  unsigned rate = 0;
  std::vector<Proc> procs;
  std::vector<std::pair<unsigned, unsigned>> utils;
};

bool init_fails = false;
std::vector<Device> devices;

void load() {
  devices.clear();
  init_fails = false;
  const char* path = std::getenv("FAKE_NVML_SCRIPT");
  if (!path) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "init_fail") init_fails = true;
    else if (kind == "device") {
      Device d;
      std::getline(words >> std::ws, d.name);
      devices.push_back(d);
    } else if (devices.empty()) continue;
    else if (kind == "memory") words >> devices.back().used;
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
  return init_fails ? kUnknown : kSuccess;
}
int nvmlShutdown() { return kSuccess; }
int nvmlDeviceGetCount_v2(unsigned* n) {
  *n = static_cast<unsigned>(devices.size());
  return kSuccess;
}
int nvmlDeviceGetHandleByIndex_v2(unsigned i, void** h) {
  if (i >= devices.size()) return kInvalid;
  *h = &devices[i];
  return kSuccess;
}
int nvmlDeviceGetName(void* h, char* buf, unsigned len) {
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
  *m = MemoryInfo{0, 0, dev(h)->used};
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
