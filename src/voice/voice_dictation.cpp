/*
 * Turns a base64 WAV recording into text by running whisper-cli as a child process. The
 * voice_transcribe handler checks the request, takes dictation_busy and hands run_transcription to
 * a blocking job; that job's completion handler frees the flag and replies. voice_cancel only
 * raises dictation_cancel_requested, which watch_program polls, then waits for the flag to fall.
 * Runs share one fixed recording folder, so dictation_busy is also what keeps one run from
 * deleting another's files.
 */
#include "voice/voice_dictation.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "ipc/command_registry.hpp"
#include "platform/file_text.hpp"
#include "platform/known_folders.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "platform/utf8.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<bool> dictation_busy{false};
std::atomic<bool> dictation_cancel_requested{false};

namespace {

constexpr const char* kNoResources = "Les ressources de dictée sont introuvables.";
constexpr const char* kTooLong = "Enregistrement trop long.";
constexpr const char* kBusy = "Une opération de dictée est déjà en cours.";
constexpr const char* kBadBase64 = "Audio invalide.";
constexpr const char* kBadWav = "Enregistrement audio invalide ou trop long (2 minutes maximum).";
constexpr const char* kNoWorkDir = "Dossier de dictée indisponible.";
constexpr const char* kCannotStart = "Impossible de démarrer la transcription locale.";
constexpr const char* kCancelled = "Transcription annulée ou trop longue.";
constexpr const char* kInterrupted = "Transcription interrompue.";
constexpr const char* kFailed = "La transcription locale a échoué.";
constexpr const char* kNoTranscript = "Aucune transcription obtenue.";

constexpr const char* kProgramName = "whisper-cli";
constexpr const char* kModelName = "ggml-base.bin";
// Bounds how late a cancel or the time limit is noticed: about one step.
constexpr auto kPollStep = 80ms;
constexpr auto kKillWait = 2000ms;

// Does no bounds check, so the caller must have checked the length. The bytes 80 3E 00 00 give
// 0x3E80, which is 16000; going through unsigned char keeps 0x80 from being sign-extended.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// An error, such as a folder that cannot be searched, counts as "not a regular file". Symbolic
// links are followed.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Four characters give at most three bytes, and the extra 3 covers a length that is no multiple
  // of four: 8 characters reserve 9 bytes for at most 6. The real size is set after decoding.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  // No characters ignored and the whole text consumed: blanks and missing
  // padding are refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                        &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW refuses a symbolic link at the file's own name. The mode given here counts only for
  // a file this call creates, hence the fchmod after the writing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno and could repeat forever, so it is reported as EIO. The
    // error is saved before close, which may overwrite errno.
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return Error(std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) return Error(std::strerror(errno));
  return {};
}

// Removes the recording folder when the run ends, whatever the outcome.
struct RecordingCleanup {
  fs::path folder;
  ~RecordingCleanup() {
    // The error_code form keeps a file-system error from being thrown out of the destructor.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// Polls until the program ends, a cancel arrives or the limit passes. Success returns an empty
// string: the transcript is in the file the program writes, which run_transcription reads
// afterwards.
Result<std::string> watch_program(platform::ChildProcess& child, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // A cancel and a time-out end the same way: the whole process group is killed, then given up
    // to kKillWait to exit before the error goes back.
    if (dictation_cancel_requested.load() || std::chrono::steady_clock::now() - start > limit) {
      child.kill_group();
      (void)child.wait_exit(kKillWait);
      return Error(kCancelled);
    }
    // Wakes at once when the program ends.
    (void)child.wait_exit(kPollStep);
    const platform::ProcessStatus status = child.query();
    if (status.state == platform::ProcessState::Running) continue;
    if (status.state == platform::ProcessState::Unknown) {
      child.kill_group();
      (void)child.wait_exit(kKillWait);
      return Error(kInterrupted);
    }
    if (status.exit_code != 0) return Error(kFailed);
    return std::string();
  }
}

// What is missing, and as its technical details where it goes: the program
// under "runtime", the model beside it. Nothing is installed with the
// program, so nothing else helps; the places are this machine's paths, kept
// out of the sentence the composer shows.
Error incomplete(const fs::path& dictation) {
  // Path bytes need not be valid UTF-8, so they are decoded lossily before going into the message.
  const std::string where =
      i18n_translate("voice.incomplete_where", {{"runtime", platform::decode_utf8_lossy((dictation / "runtime").native())},
                                                {"folder", platform::decode_utf8_lossy(dictation.native())}});
  return Error(with_technical_details(i18n_translate("voice.incomplete"), where));
}

}  // namespace

// MVD_VOICE_DIR wins over the folder beside the executable. The folder is returned only if both
// the program and a full-size model are there.
Result<fs::path> voice_runtime_paths() {
  fs::path dictation;
  if (auto dir = env_override_value("MVD_VOICE_DIR", EnvForm::Trimmed)) {
    dictation = fs::path(*dir);
  } else if (auto exe = platform::executable_dir()) {
    dictation = *exe / "Runtime Local MVD" / "Dictée";
  } else {
    return Error(kNoResources);
  }
  if (!find_whisper_program(dictation / "runtime")) return incomplete(dictation);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(dictation / kModelName, ec);
  // The exact size also catches a model file that was only partly copied. A missing file sets ec
  // and ends here too.
  if (ec || size != kWhisperModelBytes) return incomplete(dictation);
  return dictation;
}

// Looks in the folder itself, then one level down. With several matching subfolders the first one
// listed wins, and directory order is unspecified.
std::optional<fs::path> find_whisper_program(const fs::path& runtime_dir) {
  if (is_regular(runtime_dir / kProgramName)) return runtime_dir / kProgramName;
  std::error_code ec;
  fs::directory_iterator it(runtime_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // An error code of its own, so that one unreadable entry is skipped without ending the search.
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const fs::path candidate = it->path() / kProgramName;
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<fs::path> voice_work_dir() {
  auto path = app_data_path("voice");
  if (!path) return Error(kNoWorkDir);
  return *path;
}

// Accepts just the plain 44-byte header followed by samples. A file with another chunk before
// "data" is refused, since that tag must sit at byte 36. The length test comes first because the
// reads after it rely on it.
Result<void> check_dictation_wav(std::string_view b) {
  const Error refused(kBadWav);
  if (b.size() < kDictationWavMinBytes || b.size() > kDictationWavMaxBytes) return refused;
  if (b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE" || b.substr(12, 4) != "fmt " || b.substr(36, 4) != "data")
    return refused;
  // A 16-byte format block, PCM, one channel, 16000 samples a second, 16 bits each.
  if (le32(b, 16) != 16 || le16(b, 20) != 1 || le16(b, 22) != 1 || le32(b, 24) != 16000 || le16(b, 34) != 16)
    return refused;
  // The declared sample length must match what arrived: one second is 16000 × 2 = 32000 bytes, so
  // the buffer must hold 32044. A cut-off recording or trailing bytes fail.
  if (le32(b, 40) != b.size() - 44) return refused;
  return {};
}

Result<std::string> run_transcription(const fs::path& dictation_dir, const fs::path& voice_dir, std::string_view wav,
                                      std::chrono::milliseconds limit) {
  // Searched again although voice_runtime_paths already did: the program may have gone since.
  const auto program = find_whisper_program(dictation_dir / "runtime");
  if (!program) return incomplete(dictation_dir);
  const fs::path recording = voice_dir / "recording";
  // What an earlier run left behind (it may have crashed before its clean-up)
  // must never be taken for this run's transcript.
  std::error_code ec;
  fs::remove_all(recording, ec);
  TRY(platform::make_private_folders(recording));
  // Declared before child, so on every return child is destroyed first and the folder is removed
  // after it.
  RecordingCleanup cleanup{recording};
  const fs::path speech = recording / "speech.wav";
  TRY(write_private_file(speech, wav));

  // "-of" takes a path without extension and "-otxt" adds ".txt", which is why the transcript is
  // read from result.txt. "-nt" leaves out the timestamps and "-ng" keeps the run off the GPU.
  platform::ProcessSpec spec = platform::ProcessSpec::of(
      program->string(), {"-m", (dictation_dir / kModelName).string(), "-f", speech.string(), "-l", "auto", "-t", "4",
                          "-ng", "-nt", "-otxt", "-of", (recording / "result").string()});
  spec.working_dir = program->parent_path();
  // With no pipes there is nothing to drain, so the program cannot stall on a full one while
  // watch_program waits.
  spec.stdin_mode = platform::StreamMode::Null;
  spec.stdout_mode = platform::StreamMode::Null;
  spec.stderr_mode = platform::StreamMode::Null;
  auto child = platform::ChildProcess::spawn(spec);
  if (!child.ok()) return Error(kCannotStart);
  TRY(watch_program(**child, limit));
  // Releasing the child kills what is left of its group.
  child->reset();

  // Asks for one byte over the cap, so a transcript of exactly kTranscriptMaxBytes passes and a
  // longer one is refused instead of being cut. A missing file fails too, even after exit code 0.
  auto text = platform::read_file_text(recording / "result.txt", kTranscriptMaxBytes + 1);
  if (!text || text->size() > kTranscriptMaxBytes || !platform::is_valid_utf8(*text)) return Error(kNoTranscript);
  return collapse_unicode_space(*text);
}

// Gives up after 2 s without telling the caller, so returning does not prove that the run has
// ended.
void wait_dictation_idle() {
  const auto start = std::chrono::steady_clock::now();
  while (dictation_busy.load() && std::chrono::steady_clock::now() - start < 2s) std::this_thread::sleep_for(40ms);
}

// The handlers keep a reference to run_time, so it must outlive them.
void bind_voice_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  using ipc::arg;
  registry.bind(
      "voice_status",
      [](ipc::AppHandle&) -> Result<ipc::JsonText> {
        TRY(voice_runtime_paths());
        return ipc::JsonText{R"({"ready":true})"};
      },
      ipc::app_arg);

  registry.bind_deferred<Result<std::string>>(
      "voice_transcribe",
      [&run_time](ipc::Reply<Result<std::string>> reply, ipc::AppHandle&, std::string wav_base64) {
        auto dictation = voice_runtime_paths();
        if (!dictation.ok()) return reply(std::move(dictation).error());
        // Before the dictation is taken: a refused length leaves a running
        // transcription alone.
        if (wav_base64.size() > kDictationBase64MaxChars) return reply(Error(kTooLong));
        bool expected = false;
        // The exchange is atomic: of two requests arriving together, one turns false into true and
        // the other is told it is busy.
        if (!dictation_busy.compare_exchange_strong(expected, true)) return reply(Error(kBusy));
        // Cleared only once the flag is taken; earlier, a request refused as busy would wipe out a
        // cancel meant for the running transcription.
        dictation_cancel_requested.store(false);
        // For refusals before the job starts. The flag falls before the reply goes out, so a
        // caller that retries on the reply is not refused as busy. It holds reply by reference and
        // must not outlive this handler.
        const auto release = [&reply](Result<std::string> outcome) {
          dictation_busy.store(false);
          reply(std::move(outcome));
        };
        auto wav = decode_base64(wav_base64);
        wav_base64 = std::string();
        if (!wav) return release(Error(kBadBase64));
        if (auto checked = check_dictation_wav(*wav); !checked.ok()) return release(std::move(checked).error());
        auto voice_dir = voice_work_dir();
        if (!voice_dir.ok()) return release(std::move(voice_dir).error());
        // From here on the completion handler frees the flag, so release must not be used any
        // more.
        run_time.spawn_blocking(
            [dir = std::move(*dictation), voice = std::move(*voice_dir), bytes = std::move(*wav)] {
              return run_transcription(dir, voice, bytes);
            },
            [reply](JobOutcome<Result<std::string>> outcome) {
              dictation_busy.store(false);
              // A job that broke down without producing a Result still gets a reply, with the
              // breakdown text as its error.
              reply(outcome.ok() ? std::move(outcome.value()) : Result<std::string>(Error(outcome.breakdown())));
            });
      },
      ipc::app_arg, arg<std::string>("wavBase64"));

  registry.bind_deferred<Result<void>>("voice_cancel", [&run_time](ipc::Reply<Result<void>> reply) {
    // Raised even when nothing is running; voice_transcribe lowers it when the next run takes the
    // flag.
    dictation_cancel_requested.store(true);
    // The wait can sleep for 2 s, so it runs as a blocking job. The reply is success whatever its
    // outcome.
    run_time.spawn_blocking(
        [] {
          wait_dictation_idle();
          return Result<void>();
        },
        [reply](JobOutcome<Result<void>>) { reply(Result<void>()); });
  });
}

}  // namespace mvd
