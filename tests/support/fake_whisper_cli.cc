// mvd-fake-whisper-cli: a stand-in for whisper.cpp's whisper-cli, copied by
// tests as <dictation folder>/runtime/bin/whisper-cli. It takes exactly the
// command line the dictation uses (else exit 2), reads the WAV it is given,
// logs what it saw and writes its scripted text to the output base + ".txt".
//
// fake-whisper.json beside it: {"text": "", "write": true, "exit": 0,
// "delay_ms": 0, "child": false, "text_hex": ""}; "child" leaves a grandchild
// that sleeps 60 s in the program's group, "text_hex" writes raw bytes.
// Each run appends one JSON line to fake-whisper.log beside it: argv, cwd,
// wav_sha256, wav_bytes, rate, channels, bits, samples, rms, and its pid
// and the permission bits of the WAV and of its folder (wav_mode, dir_mode).
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string quoted(const std::string& s) {
  std::string out;
  mvd::json::append_escaped(out, s);  // with its quotes
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool shape = args.size() == 13 && args[0] == "-m" && args[2] == "-f" && args[4] == "-l" && args[5] == "auto" &&
                     args[6] == "-t" && args[7] == "4" && args[8] == "-ng" && args[9] == "-nt" && args[10] == "-otxt" &&
                     args[11] == "-of";
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  const fs::path here = self.parent_path();

  bool write = true, child = false;
  long exit_code = 0, delay_ms = 0;
  std::string text, raw;
  if (auto config = mvd::json::parse(read_all(here / "fake-whisper.json")); config.ok() && config->is_object()) {
    if (const auto* v = config->get("text"); v && v->is_string()) text = v->as_string();
    if (const auto* v = config->get("text_hex"); v && v->is_string()) raw = from_hex(v->as_string());
    if (const auto* v = config->get("write"); v && v->is_bool()) write = v->as_bool();
    if (const auto* v = config->get("child"); v && v->is_bool()) child = v->as_bool();
    if (const auto* v = config->get("exit"); v && v->is_number()) exit_code = static_cast<long>(v->as_number().i64());
    if (const auto* v = config->get("delay_ms"); v && v->is_number())
      delay_ms = static_cast<long>(v->as_number().i64());
  }

  const std::string wav = shape ? read_all(args[3]) : std::string();
  std::uint32_t rate = 0, channels = 0, bits = 0;
  std::size_t samples = 0;
  double rms = 0;
  const bool header = wav.size() >= 44 && wav.compare(0, 4, "RIFF") == 0 && wav.compare(8, 4, "WAVE") == 0 &&
                      wav.compare(36, 4, "data") == 0;
  if (header) {
    channels = le(wav, 22, 2);
    rate = le(wav, 24, 4);
    bits = le(wav, 34, 2);
    samples = (wav.size() - 44) / 2;
    double sum = 0;
    for (std::size_t i = 0; i < samples; ++i) {
      const double s = static_cast<std::int16_t>(le(wav, 44 + 2 * i, 2)) / 32768.0;
      sum += s * s;
    }
    rms = samples ? std::sqrt(sum / static_cast<double>(samples)) : 0;
  }
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  const int wav_mode = shape ? mode_of(args[3]) : -1;
  const int dir_mode = shape ? mode_of(fs::path(args[3]).parent_path().string()) : -1;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(wav.data()), wav.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);

  std::string line = "{\"argv\":[";
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + quoted(args[i]);
  line += "],\"cwd\":" + quoted(fs::current_path(ec).string()) + ",\"wav_sha256\":" + quoted(hex) +
          ",\"wav_bytes\":" + std::to_string(wav.size()) + ",\"rate\":" + std::to_string(rate) +
          ",\"channels\":" + std::to_string(channels) + ",\"bits\":" + std::to_string(bits) +
          ",\"samples\":" + std::to_string(samples) + ",\"rms\":" + std::to_string(rms) +
          ",\"pid\":" + std::to_string(getpid()) + ",\"wav_mode\":" + std::to_string(wav_mode) +
          ",\"dir_mode\":" + std::to_string(dir_mode) + "}\n";
  {
    std::ofstream log(here / "fake-whisper.log", std::ios::app | std::ios::binary);
    log << line;
  }
  if (!shape) return 2;

  if (child && fork() == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    _exit(0);
  }
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  if (!header || rate != 16000 || channels != 1 || bits != 16) return 4;
  if (write) {
    std::ofstream out(args[12] + ".txt", std::ios::binary | std::ios::trunc);
    out << (raw.empty() ? text : raw);
  }
  return static_cast<int>(exit_code);
}
