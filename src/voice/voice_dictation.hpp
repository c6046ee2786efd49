// mvd_voice (src/voice/): voice dictation. Calls mvd_app, mvd_ipc, records
// and mvd_platform.
//
// The page sends a 16 kHz mono 16-bit WAV recording; it is checked, written
// to a private work folder and handed to the local whisper.cpp program
// (whisper-cli beside its model ggml-base.bin in the dictation folder),
// whose text output is the transcript. One dictation runs at a time in the
// whole process; a cancel request or the time limit kills the program with
// its group. No recording or transcript outlives its run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

inline constexpr std::uintmax_t kWhisperModelBytes = 147'951'465;
inline constexpr std::size_t kDictationWavMinBytes = 46;
inline constexpr std::size_t kDictationWavMaxBytes = 3'840'044;  // 120 s at 16 kHz
inline constexpr std::size_t kDictationBase64MaxChars = 5'120'060;
inline constexpr std::size_t kTranscriptMaxBytes = 1u << 20;
inline constexpr std::chrono::seconds kTranscriptionLimit{180};

// Held by the voice_transcribe call that runs; asked by voice_cancel.
extern std::atomic<bool> dictation_busy;
extern std::atomic<bool> dictation_cancel_requested;

// The dictation folder: MVD_VOICE_DIR when set, else "Runtime Local
// MVD/Dictée" beside the executable; an error unless the program and a
// model of the exact size are in it.
Result<std::filesystem::path> voice_runtime_paths();
// whisper-cli in the runtime folder or in one direct subfolder of it.
std::optional<std::filesystem::path> find_whisper_program(const std::filesystem::path& runtime_dir);
// The work folder "voice" of the data folder; not created here.
Result<std::filesystem::path> voice_work_dir();
Result<void> check_dictation_wav(std::string_view bytes);
// Blocking: runs the program on the recording and returns its text with
// white space collapsed.
Result<std::string> run_transcription(const std::filesystem::path& dictation_dir,
                                      const std::filesystem::path& voice_dir, std::string_view wav,
                                      std::chrono::milliseconds limit = kTranscriptionLimit);
// Blocking: until no transcription holds the dictation, 2 s at most.
void wait_dictation_idle();

void bind_voice_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
