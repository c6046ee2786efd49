// voice_transcribe of a 10-second recording through the dispatcher, with the
// stand-in whisper-cli taking 200 ms, against starting the same program on
// the same file directly and waiting for it, interleaved in the same run
// (target: ratio of medians <= 1.15, no polling delay adds up); and the time
// from voice_cancel to the transcription's answer (target <= 150 ms).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "ipc/command_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/run_time.hpp"
#include "platform/process.hpp"
#include "records/json/value.hpp"
#include "support/bench_support.hpp"
#include "voice/voice_dictation.hpp"

namespace {

using namespace mvd;
namespace fs = std::filesystem;
using mvd::bench::Clock;

// Measures voice commands sent through a real dispatcher while a scripted program does the
// transcribing. Setup builds the folder tree, the recording and the environment variables, and its
// script() tells the program what to answer and how long to take. Caller turns the asynchronous
// dispatcher into start() and wait() pairs, with one shared slot per call. Both benchmarks build
// Setup before Caller, so the variables are set by the time the commands are bound.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, so a log that does not exist yet reads as
  // size 0.
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Ten seconds of French speech (espeak-ng, then sox to 16 kHz, padded or
// cut to 10 s); a plain tone when either program is missing.
std::string ten_second_wav(const fs::path& dir) {
  const fs::path raw = dir / "raw.wav", out = dir / "ten.wav";
  auto spoken = platform::run_bounded(
      platform::ProcessSpec::of("espeak-ng", {"-v", "fr", "-w", raw.string(),
                                              "Bonjour, ceci est une dictée de dix secondes pour mesurer le temps de "
                                              "la transcription locale sur cet ordinateur."}),
      std::chrono::seconds(30));
  if (spoken.started && spoken.status.exit_code == 0) {
    // pad adds ten seconds of silence at the end and trim keeps the first ten: a 6 s clip grows to
    // 16 s and is cut to 10 s.
    auto converted =
        platform::run_bounded(platform::ProcessSpec::of("sox", {raw.string(), "-r", "16000", "-c", "1", "-b", "16",
                                                                out.string(), "pad", "0", "10", "trim", "0", "10"}),
                              std::chrono::seconds(30));
    if (converted.started && converted.status.exit_code == 0) return read_all(out);
  }
  std::string b = "RIFF";
  // Appends the n low bytes of v, lowest first, as WAV fields need: put(16000, 4) writes 80 3E 00
  // 00.
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b += static_cast<char>(v >> (8 * i) & 0xff);
  };
  // The RIFF size leaves out the first 8 bytes of the file: a 44-byte header less 8 is 36, plus
  // 320,000 bytes of samples.
  put(36 + 320000, 4);
  b += "WAVEfmt ";
  // Chunk size 16, PCM, one channel, 16,000 samples a second, 32,000 bytes a second, 2 bytes per
  // sample frame, 16 bits.
  put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(32000, 4), put(2, 2), put(16, 2);
  b += "data";
  put(320000, 4);
  // 160,000 samples of 2 bytes are ten seconds. The value climbs from 0 to 15,600 and falls back
  // every 40 samples, a 400 Hz sawtooth.
  for (int i = 0; i < 160000; ++i) put(static_cast<std::uint16_t>((i % 40) * 400), 2);
  return b;
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL, which must not reach the JSON: 3 bytes give a length
  // of 5 and 4 characters of text.
  out.resize(out.size() - 1);
  return out;
}

// dir is declared first, so it is destroyed last, after the members that hold paths into it.
struct Setup {
  mvd::bench::BenchDir dir{"mvd-voice-bench"};
  fs::path dictation, bin, program, data;
  std::string wav, wav64;
  Setup() {
    dictation = dir.path / "Dictée";
    bin = dictation / "runtime" / "bin";
    fs::create_directories(bin);
    program = bin / "whisper-cli";
    fs::copy_file(MVD_FAKE_WHISPER, program);
    fs::permissions(program, fs::perms::owner_all);
    write_all(dictation / "ggml-base.bin", "");
    // Grows the empty file to the model's size without writing any content.
    fs::resize_file(dictation / "ggml-base.bin", kWhisperModelBytes);
    data = dir.path / "data";
    fs::create_directories(data);
    ::setenv("MVD_VOICE_DIR", dictation.c_str(), 1);
    ::setenv("MVD_DATA_DIR", data.c_str(), 1);
    wav = ten_second_wav(dir.path);
    wav64 = base64(wav);
  }
  void script(const std::string& json) const { write_all(bin / "fake-whisper.json", json); }
};

// One call through the dispatcher, waited for; its answer's JSON.
class Caller {
 public:
  // registry() binds the commands before the dispatcher receives the registry. It uses run_time_
  // and registry_, so both must stay declared above dispatcher_, since members are built in
  // declaration order.
  Caller() : dispatcher_(registry(), run_time_) {}
  struct Answer {
    bool ok = false;
    std::string json;
    Clock::time_point at;
  };
  // Starts the call; wait() gives its answer.
  void start(const std::string& name, json::Value args) {
    auto slot = std::make_shared<Slot>();
    slots_.push_back(slot);
    ipc::CommandCall call;
    call.name = name;
    call.payload = std::move(args);
    call.app = std::make_shared<ipc::AppHandle>();
    // The responder shares ownership of the slot, so a late answer still has somewhere to go after
    // clear(). The time is taken here, which keeps the waiting thread's wake-up out of it.
    call.responder = ipc::CommandResponder([slot](ipc::CommandAnswer a) {
      std::lock_guard lock(slot->m);
      slot->answer = Answer{a.ok, std::move(a.json), Clock::now()};
      slot->cv.notify_one();
    });
    dispatcher_.dispatch_command(std::move(call));
  }
  // i counts the calls started since the last clear(), from 0. The predicate also covers an answer
  // that came before the wait; there is no timeout.
  Answer wait(std::size_t i) {
    auto& slot = *slots_.at(i);
    std::unique_lock lock(slot.m);
    slot.cv.wait(lock, [&] { return slot.answer.has_value(); });
    return *slot.answer;
  }
  void clear() { slots_.clear(); }

 private:
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  ipc::CommandRegistry& registry() {
    bind_voice_commands(registry_, run_time_);
    return registry_;
  }
  RunTime run_time_{RunTimeOptions{2, 4}};
  ipc::CommandRegistry registry_;
  ipc::Dispatcher dispatcher_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

json::Value wav_args(const std::string& wav64) {
  json::Object o;
  o.set("wavBase64", json::Value(wav64));
  return json::Value(std::move(o));
}

void BM_TranscribeAgainstDirectRun(benchmark::State& state) {
  Setup setup;
  setup.script(R"({"text":"bonjour le monde","delay_ms":200})");
  Caller caller;
  const fs::path direct = setup.dir.path / "direct";
  fs::create_directories(direct);
  mvd::bench::interleaved_median_ratio(
      state, "dispatcher_ms",
      [&] {
        caller.clear();
        caller.start("voice_transcribe", wav_args(setup.wav64));
        return caller.wait(0).ok;
      },
      "direct_ms",
      [&] {
        write_all(direct / "speech.wav", setup.wav);
        auto spec = platform::ProcessSpec::of(
            setup.program.string(),
            {"-m", (setup.dictation / "ggml-base.bin").string(), "-f", (direct / "speech.wav").string(), "-l", "auto",
             "-t", "4", "-ng", "-nt", "-otxt", "-of", (direct / "result").string()});
        spec.working_dir = setup.bin;
        spec.stdout_mode = spec.stderr_mode = platform::StreamMode::Null;
        auto child = platform::ChildProcess::spawn(spec);
        if (!child.ok()) return false;
        (*child)->wait_exit(std::chrono::seconds(10));
        const bool done = (*child)->exit_code() == 0 && !read_all(direct / "result.txt").empty();
        // A result left behind could pass for the next round's output.
        fs::remove(direct / "result.txt");
        return done;
      });
}
BENCHMARK(BM_TranscribeAgainstDirectRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_CancelToAnswer(benchmark::State& state) {
  Setup setup;
  // The 10 s delay is far above the cancel target, so a quick answer cannot come from a finished
  // transcription.
  setup.script(R"({"text":"jamais","delay_ms":10000})");
  Caller caller;
  std::vector<double> took;
  for (auto _ : state) {
    caller.clear();
    const auto log_size = read_all(setup.bin / "fake-whisper.log").size();
    caller.start("voice_transcribe", wav_args(setup.wav64));
    // Once the program runs.
    const auto until = Clock::now() + std::chrono::seconds(10);
    // Growth of the log shows that the program has started; polling ends after 10 s at the latest.
    while (read_all(setup.bin / "fake-whisper.log").size() == log_size && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto t0 = Clock::now();
    caller.start("voice_cancel", json::Value(json::Object()));
    const auto answer = caller.wait(0);
    // Call 1 is the cancel itself. Waiting for it too leaves no call open when the next round
    // clears the slots.
    caller.wait(1);
    if (answer.ok) state.SkipWithError("the transcription was not cancelled");
    // Uses the time stored by the responder, so the two waits above add nothing to the result.
    const double s = mvd::bench::seconds(answer.at - t0);
    took.push_back(s * 1000);
    state.SetIterationTime(s);
  }
  state.counters["median_ms"] = mvd::bench::median(took);
}
BENCHMARK(BM_CancelToAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void print_summary(const mvd::bench::Runs& runs) {
  auto t = runs.counters_of("BM_TranscribeAgainstDirectRun");
  if (!t.empty())
    std::printf(
        "voice_transcribe of 10 s (medians): through the dispatcher %.1f ms, direct run %.1f ms, ratio %.2f "
        "(target <= 1.15)\n",
        double(t["dispatcher_ms"]), double(t["direct_ms"]), double(t["ratio"]));
  auto c = runs.counters_of("BM_CancelToAnswer");
  if (!c.empty())
    std::printf("voice_cancel to the transcription's answer: median %.1f ms (target <= 150 ms)\n",
                double(c["median_ms"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
