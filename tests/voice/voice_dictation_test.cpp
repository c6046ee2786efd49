// The recording check and the transcription run, in process.
#include "voice/voice_dictation.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/file_text.hpp"
#include "voice_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
// Each refused recording gets this one text, so the table tells its rows apart by their labels
// only.
const std::string kBadWav = "Enregistrement audio invalide ou trop long (2 minutes maximum).";

TEST(DictationWav, HeaderAndLengthTable) {
  // The largest sample count that fits after the 44 header bytes: (3,840,044 - 44) / 2 =
  // 1,920,000, which is 120 seconds at 16,000 samples a second.
  const std::size_t most = (kDictationWavMaxBytes - 44) / 2;
  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"no sample (44 bytes)", test::make_wav({.samples = 0}), false},
      {"one sample (46 bytes)", test::make_wav({.samples = 1}), true},
      {"120 s (3,840,044 bytes)", test::make_wav({.samples = most}), true},
      {"one sample past 120 s (3,840,046 bytes)", test::make_wav({.samples = most + 1}), false},
      {"stereo", test::make_wav({.channels = 2}), false},
      {"44.1 kHz", test::make_wav({.rate = 44100}), false},
      {"8-bit", test::make_wav({.bits = 8}), false},
      {"format chunk of 18", test::make_wav({.fmt_length = 18}), false},
      {"data length one short", test::make_wav({.data_delta = -2}), false},
      {"data length past the end", test::make_wav({.data_delta = 2}), false},
      {"wrong RIFF length", test::make_wav({.riff_delta = 1000}), true},
      {"wrong byte rate", test::make_wav({.byte_rate = 1}), true},
      {"not RIFF", "RIFX" + test::make_wav({}).substr(4), false},
      {"not WAVE", test::make_wav({}).replace(8, 4, "AVI "), false},
  };
  // These sizes test the table itself: if the builder or the limit changed, the boundary rows
  // would no longer sit at the boundary their labels name.
  EXPECT_EQ(cases[1].bytes.size(), 46u);
  EXPECT_EQ(cases[2].bytes.size(), 3'840'044u);
  EXPECT_EQ(cases[3].bytes.size(), 3'840'046u);
  for (const auto& c : cases) {
    const auto r = check_dictation_wav(c.bytes);
    EXPECT_EQ(r.ok(), c.accepted) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.message(), kBadWav) << c.what;
    }
  }
}

TEST(DictationWav, EspeakThroughSoxIsAccepted) {
  test::TempDir dir;
  const auto wav = test::spoken_wav(dir.path(), "Bonjour le monde");
  if (!wav) MVD_SKIP_FOR_DEV_DEPENDENCY() << "espeak-ng or sox is not installed";
  const auto bytes = platform::read_file_text(*wav);
  ASSERT_TRUE(bytes.has_value());
  // Mono 16-bit sound at 16,000 Hz takes 32,000 bytes a second, so 16,000 bytes are half a second.
  EXPECT_GT(bytes->size(), 16000u);  // more than half a second of speech
  EXPECT_TRUE(check_dictation_wav(*bytes).ok());
}

TEST(DictationRun, TimeLimitKillsTheProgram) {
  test::DictationFolder folder;
  folder.script(R"({"text":"jamais","delay_ms":120000,"child":true})");
  // The flag is shared by the whole process, so it is cleared first: cancelling and running out of
  // time give the same message, and a leftover true would blur which one happened.
  dictation_cancel_requested = false;
  const auto start = std::chrono::steady_clock::now();
  const auto r =
      run_transcription(folder.dictation, folder.data / "voice", test::make_wav({}), std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Transcription annulée ou trop longue.");
  // The lower bound shows that the limit ended the run, not an earlier failure.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(60)) << "killed at the limit, not waited for";
  EXPECT_FALSE(fs::exists(folder.recording()));
  // One logged run shows the program had really started before it was killed.
  ASSERT_EQ(folder.runs().size(), 1u);
}

}  // namespace
}  // namespace mvd
