// voice_status, voice_transcribe and voice_cancel through the real
// dispatcher in mvd-ipc, on a scratch dictation folder with the stand-in
// speech-to-text program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/file_text.hpp"
#include "records/json/writer.hpp"
#include "support/eventually.hpp"
#include "support/line_process.hpp"
#include "voice_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Goes through the JSON writer so that quotes, backslashes and line breaks in the text come out
// escaped exactly as the tool's own compact output has them.
std::string quoted(const std::string& s) { return json::to_compact(json::Value(s)); }

struct Answer {
  bool ok = false;
  // Kept as text so one comparison covers strings, objects and null; a string keeps its JSON
  // quotes here.
  std::string value;  // the value's or the error's JSON text
  bool operator==(const Answer&) const = default;
};
// Lets a failed EXPECT_EQ print both answers readably.
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << (a.ok ? "ok " : "error ") << a.value; }
Answer ok(const std::string& json) { return {true, json}; }
Answer err(const std::string& text) { return {false, quoted(text)}; }

// Answers share one output stream and may come in another order than the requests, so read_one
// files each under its id and callers look up the id they want.
class VoiceCommands : public ::testing::Test {
 protected:
  // The arguments are pasted in unescaped, so they must already be valid JSON text.
  bool send(int id, const std::string& cmd, const std::string& args = "{}") {
    return tool.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
  }
  // Reads one answer line into the answers by id.
  bool read_one(int timeout_ms = 20000) {
    const auto line = tool.read_line(timeout_ms);
    // No line, or a line that is not JSON, gives false, and the callers' loops end on it instead
    // of waiting forever.
    if (!line) return false;
    auto v = json::parse(*line);
    if (!v.ok()) return false;
    const json::Value* id = v->get("id");
    const json::Value* okv = v->get("ok");
    const bool good = okv && okv->as_bool();
    const json::Value* value = v->get(good ? "value" : "error");
    // An answer without a value is stored as "null", the same text a JSON null gives, so
    // ok("null") matches both.
    answers[static_cast<int>(id->as_number().i64())] = {good, value ? json::to_compact(*value) : "null"};
    // This is the moment the line was read here, so comparing two arrivals compares the order of
    // the lines in the stream.
    arrived[static_cast<int>(id->as_number().i64())] = std::chrono::steady_clock::now();
    return true;
  }
  Answer call(const std::string& cmd, const std::string& args = "{}") {
    const int id = ++next_id;
    EXPECT_TRUE(send(id, cmd, args));
    // Answers to other requests read on the way are stored too, not dropped. The first id used is
    // 101, since the counter is raised before use.
    while (!answers.count(id))
      if (!read_one()) return {false, "no answer"};
    return answers[id];
  }
  static std::string wav_args(const std::string& base64) { return R"({"wavBase64":)" + quoted(base64) + "}"; }
  Answer transcribe(const std::string& wav) { return call("voice_transcribe", wav_args(test::base64(wav))); }
  // Waits on the program's own log, which shows that it really runs and not just that the request
  // was sent.
  bool program_started(std::size_t runs) {
    return test::eventually([&] { return folder.runs().size() >= runs; }, 10s);
  }

  test::DictationFolder folder;  // before the tool: it sets the environment the tool inherits
  test::LineProcess tool{{MVD_IPC_TOOL}};
  std::map<int, Answer> answers;
  std::map<int, std::chrono::steady_clock::time_point> arrived;
  int next_id = 100;  // past the ids the tests send by hand
};

// The rows build on each other: each arrange step changes the folder the row before left, so they
// cannot be reordered or run alone.
TEST_F(VoiceCommands, StatusTable) {
  const fs::path runtime = folder.dictation / "runtime";
  // Where the two files go, since nothing installs them here: this
  // machine's paths, as the sentence's technical details.
  const std::string kIncomplete =
      "La dictée intégrée est incomplète.\nDétails techniques : place whisper-cli dans " + runtime.string() +
      " (ou un dossier juste en dessous) et le modèle ggml-base.bin dans " + folder.dictation.string() + ".";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Answer expected;
  } cases[] = {
      {"program in runtime/bin", [] {}, ok(R"({"ready":true})")},
      {"program only two levels down",
       [&] {
         // The program now sits at runtime/bin/deeper, two folders below runtime. The search
         // covers runtime itself and the folders directly in it, so the program counts as absent.
         fs::create_directories(runtime / "bin" / "deeper");
         fs::rename(folder.program, runtime / "bin" / "deeper" / "whisper-cli");
       },
       err(kIncomplete)},
      {"program directly in runtime",
       [&] { fs::rename(runtime / "bin" / "deeper" / "whisper-cli", runtime / "whisper-cli"); },
       ok(R"({"ready":true})")},
      {"model one byte short", [&] { fs::resize_file(folder.model, kWhisperModelBytes - 1); }, err(kIncomplete)},
      {"model one byte long", [&] { fs::resize_file(folder.model, kWhisperModelBytes + 1); }, err(kIncomplete)},
      {"model back", [&] { fs::resize_file(folder.model, kWhisperModelBytes); }, ok(R"({"ready":true})")},
      {"a folder named like the program",
       [&] {
         // The file has to go first, because a folder cannot be created under a name a regular
         // file holds.
         fs::remove(runtime / "whisper-cli");
         fs::create_directories(runtime / "whisper-cli");
       },
       err(kIncomplete)},
      {"no program", [&] { fs::remove_all(runtime); }, err(kIncomplete)},
  };
  // Every row asks the same running tool, so a change on disk must show in the next answer; a
  // status remembered from an earlier call would fail here.
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(call("voice_status"), c.expected) << c.what;
  }
  // A refused status never reaches the program: nothing ran.
  EXPECT_TRUE(folder.runs().empty());
}

TEST_F(VoiceCommands, TranscribesSpeechAndLeavesNothing) {
  const auto wav_path = test::spoken_wav(folder.root.path(), "Bonjour le monde");
  if (!wav_path) MVD_SKIP_FOR_DEV_DEPENDENCY() << "espeak-ng or sox is not installed";
  const std::string wav = platform::read_file_text(*wav_path).value();
  // The blank runs and line breaks are there to be cleaned: the answer must have its ends trimmed
  // and each inner run turned into one space.
  folder.script(R"({"text":"  Bonjour\n\n  le   monde "})");

  EXPECT_EQ(transcribe(wav), ok(quoted("Bonjour le monde")));
  const auto runs = folder.runs();
  ASSERT_EQ(runs.size(), 1u);
  // Only the path is needed. The folder itself is already gone, so the facts about it below come
  // from what the program logged while it ran.
  const fs::path recording = folder.recording();
  std::vector<std::string> argv;
  for (const auto& a : runs[0].get("argv")->as_array()) argv.push_back(a.as_string());
  // The whole list is compared, order included, so an added, dropped or moved option fails the
  // test.
  EXPECT_EQ(argv, (std::vector<std::string>{"-m", (folder.dictation / "ggml-base.bin").string(), "-f",
                                            (recording / "speech.wav").string(), "-l", "auto", "-t", "4", "-ng", "-nt",
                                            "-otxt", "-of", (recording / "result").string()}));
  EXPECT_EQ(*runs[0].get_string("cwd"), folder.bin.string());
  // Equal hashes show that the decoded recording reached the program byte for byte.
  EXPECT_EQ(*runs[0].get_string("wav_sha256"), test::sha256_hex(wav));
  EXPECT_EQ(runs[0].get("rate")->as_number().u64(), 16000u);
  // The recording is private while it exists.
  EXPECT_EQ(runs[0].get("wav_mode")->as_number().i64(), 0600);
  // The log holds the mode as a plain number, so octal 0700 is compared as 448.
  EXPECT_EQ(runs[0].get("dir_mode")->as_number().i64(), 0700);
  EXPECT_FALSE(fs::exists(recording));
  // Only the recording folder is removed after a run; its parent stays for the next one.
  EXPECT_TRUE(fs::exists(folder.data / "voice"));
}

TEST_F(VoiceCommands, RefusalsAndFailuresTable) {
  const std::string wav = test::make_wav({});
  const std::string b64 = test::base64(wav);
  // The missing-padding row depends on this: without a '=' to find, its cut would keep the whole
  // text and send a valid recording.
  ASSERT_EQ(b64.substr(b64.size() - 2), "==");  // 32,044 bytes: two padding characters
  struct Case {
    const char* what;
    std::string script;
    std::function<void()> arrange;
    std::string args;
    Answer expected;
    // The count is cumulative. It stays 0 over the first four rows, which shows those requests
    // were refused before the program was started, and then grows by one with each run.
    std::size_t runs_after;  // the program's runs counted so far
  } cases[] = {
      {"blank inside the base64", "{}", [] {}, wav_args(b64.substr(0, 8) + " " + b64.substr(8)), err("Audio invalide."),
       0},
      {"missing padding", "{}", [] {}, wav_args(b64.substr(0, b64.find('='))), err("Audio invalide."), 0},
      {"not a dictation WAV", "{}", [] {}, wav_args(test::base64(test::make_wav({.rate = 44100}))),
       err("Enregistrement audio invalide ou trop long (2 minutes maximum)."), 0},
      {"no argument", "{}", [] {}, "{}",
       err("invalid args `wavBase64` for command `voice_transcribe`: command voice_transcribe missing required key "
           "wavBase64"),
       0},
      {"exit 3", R"({"text":"x","exit":3})", [] {}, wav_args(b64), err("La transcription locale a échoué."), 1},
      {"exit 0 without output, an earlier run's transcript planted", R"({"write":false})",
       [&] {
         // The planted text must not come back as this run's result. The program exits with 0 but
         // writes nothing, so an old result.txt left in place would look like a success.
         fs::create_directories(folder.recording());
         test::write_file(folder.recording() / "result.txt", "ancienne dictée");
       },
       wav_args(b64), err("Aucune transcription obtenue."), 2},
      {"output not UTF-8", R"({"text_hex":"626fff6e"})", [] {}, wav_args(b64), err("Aucune transcription obtenue."), 3},
      {"output past 1 MiB", R"({"text":")" + std::string((1u << 20) + 1, 'a') + R"("})", [] {}, wav_args(b64),
       err("Aucune transcription obtenue."), 4},
      {"only white space", R"({"text":" \n\t "})", [] {}, wav_args(b64), ok(R"("")"), 5},
      {"program not executable", R"({"text":"x"})",
       [&] {
         // Takes away every execute bit, so the start itself fails and the count stays at 5. It
         // comes last because nothing restores the bits.
         fs::permissions(folder.program, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
       },
       wav_args(b64), err("Impossible de démarrer la transcription locale."), 5},
  };
  for (const auto& c : cases) {
    folder.script(c.script);
    c.arrange();
    EXPECT_EQ(call("voice_transcribe", c.args), c.expected) << c.what;
    EXPECT_EQ(folder.runs().size(), c.runs_after) << c.what;
    // Checked after each row, so refusals, failed runs and a failed start must all leave no
    // recording behind.
    EXPECT_FALSE(fs::exists(folder.recording())) << c.what;
  }
}

TEST_F(VoiceCommands, OneDictationAtATime) {
  const std::string wav = test::make_wav({});
  // The first program holds until this file appears, so the test, not timing, decides when the
  // first dictation ends.
  const fs::path release = folder.root.path() / "release";
  folder.script(R"({"text":"premier","hold_until":)" + json::to_compact(json::Value(release.string())) + "}");
  ASSERT_TRUE(send(1, "voice_transcribe", wav_args(test::base64(wav))));
  // Without this wait the later requests could arrive before the first dictation has taken its
  // place, and the busy answer would depend on luck.
  ASSERT_TRUE(program_started(1));
  // Too long is refused before the dictation is taken; busy after it.
  ASSERT_TRUE(send(2, "voice_transcribe", wav_args(std::string(kDictationBase64MaxChars + 1, 'A'))));
  // While the first is held, the only answers that can come are those to requests 2 and 3, so the
  // loop below reads two lines before the release.
  ASSERT_TRUE(send(3, "voice_transcribe", wav_args(test::base64(wav))));
  while (answers.size() < 2) ASSERT_TRUE(read_one());
  test::write_file(release, "");
  while (answers.size() < 3) ASSERT_TRUE(read_one());
  EXPECT_EQ(answers[2], err("Enregistrement trop long."));
  EXPECT_EQ(answers[3], err("Une opération de dictée est déjà en cours."));
  EXPECT_EQ(answers[1], ok(quoted("premier")));
  EXPECT_LT(arrived[3], arrived[1]);  // refused at once, not queued
  // Still one run: neither refused request started the program.
  EXPECT_EQ(folder.runs().size(), 1u);
  // Free again once the first has answered.
  folder.script(R"({"text":"second"})");
  EXPECT_EQ(transcribe(wav), ok(quoted("second")));
}

// Members of the process group `pgid` still in the process table.
std::vector<int> group_members(int pgid) {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    // Names in /proc that are not process ids, such as "self", become 0 here and are skipped.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const auto stat = platform::read_file_text(fs::path("/proc") / e->d_name / "stat");
    // A process may end between the listing and this read, so a missing stat file is normal.
    if (!stat) continue;
    // The program name stands in parentheses and may itself hold blanks or a ')', so fields are
    // counted only from the last one. From "412 (a) b) S 400 412" the rest is "S 400 412": state
    // S, parent 400, group 412.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    std::string state;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    // A process that has ended but is not yet collected still has its entry, so it counts as a
    // member.
    if (group == pgid) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

TEST_F(VoiceCommands, CancelKillsTheWholeGroup) {
  // The program would run for 120 seconds, so an answer within 60 can only come from killing it.
  folder.script(R"({"text":"jamais","delay_ms":120000,"child":true})");
  ASSERT_TRUE(send(1, "voice_transcribe", wav_args(test::base64(test::make_wav({})))));
  ASSERT_TRUE(program_started(1));
  // The program's logged pid serves as the group id, which holds because it is started as the
  // leader of its own group.
  const int pgid = static_cast<int>(folder.runs()[0].get("pid")->as_number().i64());
  // The program and the grandchild it leaves.
  ASSERT_TRUE(test::eventually([&] { return group_members(pgid).size() >= 2; }, 5s));
  const auto cancelled_at = std::chrono::steady_clock::now();
  // Sent while the transcription is still unanswered, so the tool must handle it beside the
  // running command.
  ASSERT_TRUE(send(2, "voice_cancel"));
  while (answers.size() < 2) ASSERT_TRUE(read_one(60000));
  EXPECT_EQ(answers[1], err("Transcription annulée ou trop longue."));
  EXPECT_LT(arrived[1] - cancelled_at, 60s) << "the cancel waited for the program";
  EXPECT_EQ(answers[2], ok("null"));
  // The recording must be gone by the time both answers are in, without further waiting.
  EXPECT_FALSE(fs::exists(folder.recording()));
  // Killed group members are collected by the program's reaper, a moment later at most.
  EXPECT_TRUE(test::eventually([&] { return group_members(pgid).empty(); })) << group_members(pgid).size();
  // A cancel with nothing running answers null too, and does not spoil the next dictation.
  EXPECT_EQ(call("voice_cancel"), ok("null"));
  // A cancel request kept from the idle call above would end this dictation at once.
  folder.script(R"({"text":"ensuite"})");
  EXPECT_EQ(transcribe(test::make_wav({})), ok(quoted("ensuite")));
}

}  // namespace
}  // namespace mvd
