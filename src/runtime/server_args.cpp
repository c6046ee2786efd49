/*
 * Builds the llama-server command line and, in the other direction, picks the tuning options out
 * of the arguments recorded for a running instance. The basic arguments come first;
 * append_calibration_launch_args must run on the finished list, because a flag already there is
 * not added again. The context override and the two lists of extra arguments are shared by the
 * whole process, the first as an atomic and the lists under one mutex.
 */
#include "runtime/server_args.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/data_dir.hpp"
#include "platform/ascii_text.hpp"
#include "runtime/help_parsers.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_neighbours.hpp"

namespace mvd {
namespace {

// Zero means no override. It is read without taking calibration_mutex.
std::atomic<std::uint32_t> context_override{0};

std::mutex calibration_mutex;
// Callers hold calibration_mutex while they use the reference. The vector is never freed, so it
// stays valid during static destruction at exit.
std::vector<std::string>& calibration_args() {
  static auto* v = new std::vector<std::string>();
  return *v;
}
std::vector<std::string>& locked_launch_args() {
  static auto* v = new std::vector<std::string>();
  return *v;
}

// Matched as whole entries, so "--ctx-size=4096" or a short alias is not recognised.
constexpr std::string_view kTuningOptions[] = {
    "--fit",        "--device",     "--no-mmap",      "--ctx-size",     "--load-mode",    "--cache-ram",      "--split-mode",
    "--gpu-layers", "--tensor-split", "--n-gpu-layers", "--cache-type-k", "--cache-type-v", "--override-tensor"};

}  // namespace

// Binding to the loopback address keeps the server unreachable from other machines.
std::vector<std::string> build_server_args(std::string_view model_file, std::uint16_t port) {
  std::vector<std::string> args = {"-m", std::string(model_file), "--host", "127.0.0.1", "--port",
                                   std::to_string(port)};
  if (auto projector = launch_neighbours().projector_for_model(model_file)) {
    args.push_back("--mmproj");
    args.push_back(*projector);
  }
  // Values up to 511 add nothing: 511 leaves the context size out, 512 adds "--ctx-size 512".
  if (const auto c = calibration_context_override(); c > 511) {
    args.push_back("--ctx-size");
    args.push_back(std::to_string(c));
  }
  return args;
}

std::vector<std::string> server_args_with_gpu_layers(std::string_view model_file, std::uint16_t port,
                                                     std::string_view vendor, std::uint32_t gpu_layers) {
  auto args = build_server_args(model_file, port);
  // The vendor must be spelled in lower case as here. Layers are capped at 64, so 99 becomes "64";
  // zero adds no flag.
  if ((vendor == "amd" || vendor == "nvidia") && gpu_layers > 0) {
    args.push_back("--n-gpu-layers");
    args.push_back(std::to_string(std::min<std::uint32_t>(gpu_layers, 64)));
  }
  return args;
}

bool help_offers_override_tensor(std::string_view help) {
  // Judged line by line, because help may list a draft-model variant of the option:
  // "--override-tensor-draft" alone does not count.
  for (const auto line : planning::text_lines(help)) {
    const std::string lower = platform::ascii_lower(line);
    if (lower.find("--override-tensor") != std::string::npos && lower.find("draft") == std::string::npos) return true;
  }
  return false;
}

std::uint32_t calibration_context_override() { return context_override.load(); }
void set_calibration_context_override(std::uint32_t tokens) { context_override.store(tokens); }

void set_calibration_launch_args(std::vector<std::string> args) {
  std::lock_guard lock(calibration_mutex);
  calibration_args() = std::move(args);
}

// The locked list survives this; it is emptied by setting an empty one.
void clear_calibration_launch_args() {
  std::lock_guard lock(calibration_mutex);
  calibration_args().clear();
}

void set_locked_launch_args(std::vector<std::string> args) {
  std::lock_guard lock(calibration_mutex);
  locked_launch_args() = std::move(args);
}

void append_calibration_launch_args(std::vector<std::string>& args, std::string_view help) {
  std::lock_guard lock(calibration_mutex);
  // The locked list goes first, so it wins over calibration: with "--ctx-size 4096" locked and
  // 8192 calibrated, only 4096 is added. A flag already in args beats both, and one the help text
  // does not mention is skipped. Both lists alternate flag and value; a last flag without a value
  // is ignored.
  for (const auto* pairs : {&locked_launch_args(), &calibration_args()})
    for (std::size_t i = 0; i + 1 < pairs->size(); i += 2) {
      const auto& flag = (*pairs)[i];
      if (help.find(flag) == std::string_view::npos) continue;
      if (std::find(args.begin(), args.end(), flag) != args.end()) continue;
      args.push_back(flag);
      args.push_back((*pairs)[i + 1]);
    }
}

// Expects one argument per line. The lines "-m", "a.gguf", "--ctx-size", "4096", "--no-mmap",
// "--port", "8080" give "--ctx-size 4096 --no-mmap".
std::string tuning_args_of(std::string_view recorded) {
  const auto lines = planning::text_lines(recorded);
  std::string out;
  const auto keep = [&](std::string_view t) {
    if (!out.empty()) out += ' ';
    out += t;
  };
  for (std::size_t i = 0; i < lines.size();) {
    const std::string_view t = trim_white_space(lines[i]);
    if (std::find(std::begin(kTuningOptions), std::end(kTuningOptions), t) == std::end(kTuningOptions)) {
      ++i;
      continue;
    }
    keep(t);
    if (i + 1 < lines.size()) {
      const std::string_view v = trim_white_space(lines[i + 1]);
      // Only a double dash marks the next option, so a value such as "-1" is kept. A flag followed
      // by another "--" entry stands alone, and that entry is examined in the next round.
      if (!v.empty() && !v.starts_with("--")) {
        keep(v);
        i += 2;
        continue;
      }
    }
    ++i;
  }
  return out;
}

std::string running_instance_tuning_args() {
  auto reg = lock_instance_registry();
  // The first live entry in registry order decides, even when it has no tuning options and the
  // result is empty.
  for (auto& e : reg.entries())
    if (instance_alive(e)) return tuning_args_of(e.arguments);
  return {};
}

std::string instance_tuning_args(std::string_view model_file) {
  // Both paths go through model_path_key, so they are compared as keys and not as written.
  const auto key = model_path_key(model_file);
  auto reg = lock_instance_registry();
  for (auto& e : reg.entries())
    if (model_path_key(e.model_file) == key && instance_alive(e)) return tuning_args_of(e.arguments);
  return {};
}

}  // namespace mvd
