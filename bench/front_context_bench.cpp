// Front prompt trimming and image staging, each beside a bare reference
// measured in the same loop:
//   - build_front_prompt over a conversation of 2,000 messages (~4 MB) that
//     must lose most of them, against one pass counting every message's
//     characters (target <= 3), and the same at 500 messages, so that the
//     cost stays linear;
//   - vision_stage_image of 8 MiB (base64) against a bare libsodium decode
//     plus a write of the same bytes to a file in the same folder (target
//     <= 1.3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/front/front_prompt.hpp"
#include "agent/front/image_staging.hpp"
#include "app/data_dir.hpp"
#include "records/json/parse.hpp"
#include "support/bench_support.hpp"

namespace {

std::vector<mvd::FrontConversationMessage> conversation(int count) {
  // Accented words make characters and bytes differ, which the character count of the reference
  // has to handle.
  static const std::string words[] = {"le ", "modèle ", "répond ", "à ", "la ", "demande ", "avec ", "soin. "};
  std::vector<mvd::FrontConversationMessage> out;
  for (int i = 0; i < count; ++i) {
    std::string text;
    // Since 7 and 8 share no factor, eight steps visit all eight words. Starting at w = i shifts
    // the text: message 0 begins with "le ", message 1 with "soin. ". Each stops at the first word
    // that reaches 2048 bytes, so 2,000 messages make about 4 MB.
    for (std::size_t w = i; text.size() < 2048; ++w) text += words[(w * 7) % 8];
    out.push_back({i % 2 ? "assistant" : "user", std::move(text)});
  }
  return out;
}

void BM_trim(benchmark::State& state) {
  const auto messages = conversation(static_cast<int>(state.range(0)));
  const auto app = mvd::json::parse(R"({"app":{"version":"0.2.3"},"mvd_conversation_role":"front"})");
  mvd::FrontPromptInput input;
  input.model = "bench-front-model";
  input.num_ctx = 32768;
  input.mode = mvd::InteractionMode::ask;
  input.conversation = messages;
  input.coding_model = "bench-coder";
  // A pointer into app, which must therefore outlive the input.
  input.app_state = &*app;
  input.effort = "auto";
  input.agent = "MVD Native";
  input.guardrail = "Aucun";
  std::size_t kept = 0;
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] {
        auto prompt = mvd::build_front_prompt(input);
        // A round counts only if trimming took place and at most a quarter of the messages stayed:
        // up to 500 of 2,000, or 125 of 500. A prompt that kept more would be measuring different
        // work.
        if (!prompt.ok() || !prompt->history_trimmed || prompt->messages.size() * 4 > messages.size()) return false;
        kept = prompt->messages.size();
        benchmark::DoNotOptimize(prompt);
        return true;
      },
      "bare_ms",
      [&] {
        std::size_t chars = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
        // left out, so the two bytes of "è" count once.
        for (const auto& m : messages)
          for (unsigned char c : m.content) chars += (c & 0xC0) != 0x80;
        benchmark::DoNotOptimize(chars);
        return true;
      });
  state.counters["kept"] = static_cast<double>(kept);
}
// Each Arg becomes a benchmark of its own, and the summary finds them by that number in the name.
// Similar ratios at both sizes show a cost that grows linearly.
BENCHMARK(BM_trim)->Arg(2000)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_stage_8mib(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-stage-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  mvd::ScopedDataDirOverride data(dir.path);
  // The explicit length takes exactly the eight signature bytes. The fill below starts at index 8
  // to leave them in place.
  std::string image("\x89PNG\r\n\x1a\n", 8);
  // Exactly at the limit, so the largest size is measured, not a refusal.
  image.resize(mvd::kImageSizeLimit, 'p');
  for (std::size_t i = 8; i < image.size(); ++i) image[i] = static_cast<char>(i * 2654435761u >> 24);
  // The length from libsodium includes a terminating zero, which pop_back() removes. For 8388608
  // bytes it is 11184812 characters plus one.
  std::string encoded(sodium_base64_encoded_len(image.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(image.data()), image.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.pop_back();
  const std::string bare_target = (dir.path / "bare.png").string();
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [&] { return mvd::vision_stage_image(encoded).ok(); }, "bare_ms",
      [&] {
        // An upper bound that ignores padding: 11184812 / 4 * 3 gives 8388609, one byte more than
        // the image. The write therefore uses the decoded size, not the buffer's.
        std::string bytes(encoded.size() / 4 * 3, '\0');
        std::size_t size = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), encoded.data(),
                              encoded.size(), nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
          return false;
        const int fd = ::open(bare_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        // A short write counts as failure, so a partly written file cannot pass as a quick round.
        const bool ok = ::write(fd, bytes.data(), size) == static_cast<ssize_t>(size);
        // close() stands first in the expression so that the descriptor is released even when the
        // write failed.
        return ::close(fd) == 0 && ok;
      });
}
BENCHMARK(BM_stage_8mib)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void line(const char* what, const char* bare, double target, benchmark::UserCounters c) {
  // Skips benchmarks that left no counters, such as those a filter excluded.
  if (c.empty()) return;
  std::printf("%s: %.4f ms; %s: %.4f ms; ratio %.2f (target <= %.1f)\n", what, double(c["ours_ms"]), bare,
              double(c["bare_ms"]), double(c["ratio"]), target);
}

void print_summary(const mvd::bench::Runs& runs) {
  line("trimming 2,000 messages (~4 MB)", "one character count over them", 3.0, runs.counters_of("BM_trim/2000"));
  line("trimming 500 messages (~1 MB)", "one character count over them", 3.0, runs.counters_of("BM_trim/500"));
  line("staging 8 MiB", "libsodium decode plus a write", 1.3, runs.counters_of("BM_stage_8mib"));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
