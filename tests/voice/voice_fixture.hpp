// A scratch dictation folder with the stand-in whisper-cli and a sparse
// model of the exact size, a scratch data folder, and recordings made the
// way a user's are: spoken by espeak-ng, converted by sox.
#pragma once

#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_text.hpp"
#include "platform/process.hpp"
#include "records/json/parse.hpp"
#include "support/dev_dependency.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "voice/voice_dictation.hpp"

namespace mvd::test {

namespace fs = std::filesystem;

// A canonical 44-byte-header WAV of `samples` 16-bit samples, with the
// header fields a case wants changed.
struct WavShape {
  // The default is one second of sound: 16,000 samples, 32,044 bytes with the header.
  std::size_t samples = 16000;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  // Not worked out from the rate, channels or bits, so a case that changes one of those changes a
  // single header field.
  std::uint32_t byte_rate = 32000;
  std::uint16_t bits = 16;
  // Changes the number written only; the format fields that follow still take 16 bytes.
  std::uint32_t fmt_length = 16;
  std::int64_t riff_delta = 0;  // added to the RIFF length field
  std::int64_t data_delta = 0;  // added to the data length field
};

// Appends the low n bytes of v, lowest first, as WAV numbers are stored: put(b, 16000, 4) adds 80
// 3E 00 00 in hex. n must be at most 4, the width of v.
inline void put(std::string& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b += static_cast<char>(v >> (8 * i) & 0xff);
}

inline std::string make_wav(const WavShape& w) {
  // Two bytes per sample whatever channels and bits say, so those fields can disagree with the
  // sound that follows.
  const std::uint32_t data = static_cast<std::uint32_t>(w.samples * 2);
  std::string b = "RIFF";
  // 36 is the header without its first 8 bytes, the RIFF mark and this length itself. The default
  // shape gives 36 + 32,000 = 32,036.
  put(b, static_cast<std::uint32_t>(36 + data + w.riff_delta), 4);
  b += "WAVEfmt ";
  put(b, w.fmt_length, 4);
  // Format code 1 is plain PCM.
  put(b, 1, 2);
  put(b, w.channels, 2);
  put(b, w.rate, 4);
  put(b, w.byte_rate, 4);
  put(b, 2, 2);
  put(b, w.bits, 2);
  b += "data";
  put(b, static_cast<std::uint32_t>(data + w.data_delta), 4);
  // The samples follow a fixed pattern between 0 and 3999, so equal shapes give equal bytes and
  // hashes can be compared.
  for (std::size_t i = 0; i < w.samples; ++i) put(b, static_cast<std::uint16_t>((i * 997) % 4000), 2);
  return b;
}

inline std::string base64(const std::string& bytes) {
  // The length libsodium reports includes a closing zero byte, which is cut off again below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each digest byte and one closing zero.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// French speech by espeak-ng, converted to `rate` Hz mono 16-bit by sox;
// none when either program is missing.
inline std::optional<fs::path> spoken_wav(const fs::path& folder, const std::string& words, int rate = 16000) {
  // Looking for both programs first lets callers skip the test. A program that fails or runs out
  // of its 30 seconds gives none as well.
  if (!platform::resolve_program("espeak-ng") || !platform::resolve_program("sox")) return std::nullopt;
  const fs::path raw = folder / "speech-raw.wav";
  // The rate is part of the name, so two rates in one folder do not overwrite each other; the raw
  // file is shared and rewritten by each call.
  const fs::path out = folder / ("speech" + std::to_string(rate) + ".wav");
  auto spoken = platform::run_bounded(platform::ProcessSpec::of("espeak-ng", {"-v", "fr", "-w", raw.string(), words}),
                                      std::chrono::seconds(30));
  if (!spoken.started || spoken.status.exit_code != 0) return std::nullopt;
  auto converted = platform::run_bounded(
      platform::ProcessSpec::of("sox", {raw.string(), "-r", std::to_string(rate), "-c", "1", "-b", "16", out.string()}),
      std::chrono::seconds(30));
  if (!converted.started || converted.status.exit_code != 0) return std::nullopt;
  return out;
}

class DictationFolder {
 public:
  DictationFolder() {
    // The accent makes every path below it non-ASCII, so the code under test must carry such paths
    // through unharmed.
    dictation = root.path() / "Dictée";
    bin = dictation / "runtime" / "bin";
    fs::create_directories(bin);
    program = bin / "whisper-cli";
    // A private copy, so tests can rename, remove or lock the program without touching the built
    // one.
    fs::copy_file(MVD_FAKE_WHISPER, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    model = dictation / "ggml-base.bin";
    // The file has to exist before it can be resized.
    write_file(model, "");
    fs::resize_file(model, kWhisperModelBytes);  // sparse
    data = root.path() / "data";
    fs::create_directories(data);
    // Set in the constructor because a child process takes its environment at the start; a tool
    // started earlier would not see these folders.
    env.set("MVD_VOICE_DIR", dictation.string())
        .set("MVD_DATA_DIR", data.string())
        .set("LOCALAPPDATA", (root.path() / "local").string());
  }
  // Replaces the whole script, so nothing from an earlier case carries over.
  void script(const std::string& json) const { write_file(bin / "fake-whisper.json", json); }
  // The log's lines, each parsed.
  std::vector<json::Value> runs() const {
    std::vector<json::Value> out;
    // A log not yet written reads as empty, which means no runs.
    const std::string text = platform::read_file_text(bin / "fake-whisper.log").value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      // A last line without its line break may still be being written, so it is left for a later
      // call.
      if (end == std::string::npos) break;
      if (auto v = json::parse(std::string_view(text).substr(at, end - at)); v.ok()) out.push_back(*v);
      at = end + 1;
    }
    return out;
  }
  fs::path recording() const { return data / "voice" / "recording"; }

  TempDir root;
  ScopedEnv env;
  fs::path dictation, bin, program, model, data;
};

}  // namespace mvd::test
