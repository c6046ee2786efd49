// Image staging through the real mvd-ipc tool (its data folder a scratch
// one, or none at all), and image attachments read back from real files:
// links, folders, FIFOs, sizes at and past the limit, and the clean-up at
// start of what ended runs left behind.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "agent/front/image_staging.hpp"
#include "app/data_dir.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The eight bytes that open a PNG file. A hex escape swallows any hex digits that follow it, which
// is harmless here because `P` and the backslash end the two escapes.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
const std::string kJpegStart("\xFF\xD8\xFF", 3);

// Encodes with the standard alphabet and padding, the form the tool accepts.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length from libsodium counts a terminating NUL, which must not stay in the string: three
  // bytes give 5, of which 4 are text.
  out.pop_back();
  return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A pid that ran and was reaped.
pid_t reaped_pid() {
  // The child leaves through _exit so that it runs none of the test program's exit handlers and
  // does not flush its copied buffers a second time.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Waiting is what frees the pid. Until then the ended child is a zombie, and its number would
  // still count as an existing process.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The answer of one vision_stage_image call: the path, or the error text
// prefixed with "error: ".
std::string stage(test::LineProcess& tool, const std::string& data) {
  // The data goes through the JSON escaper because one case ends in a newline, and a raw one would
  // cut the request in two on a line-based channel.
  std::string line = R"({"id":1,"cmd":"vision_stage_image","args":{"data":)";
  json::append_escaped(line, data);
  line += "}}";
  auto answer = tool.ask(line, 30000);
  // Trouble with the exchange itself comes back as text in angle brackets, so the caller's
  // comparison fails and prints what happened.
  if (!answer) return "<no answer>";
  auto v = json::parse(*answer);
  if (!v.ok()) return "<bad answer> " + *answer;
  if (const json::Value* ok = v->get("ok"); ok && ok->is_bool() && ok->as_bool()) {
    const std::string* path = v->get_string("value");
    return path ? *path : "<no path> " + *answer;
  }
  const std::string* error = v->get_string("error");
  // Without an error text the whole answer is shown instead.
  return "error: " + (error ? *error : *answer);
}

// Gives each test its own data and runtime folders. The variables are set in SetUp and each test
// starts its tool in the body, because a process takes its environment when it starts; later
// changes would not reach it.
class StagingTool : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.path().string());
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
  }
  test::TempDir data;
  test::TempDir runtime;
  // Declared last and so destroyed first, while the folders its values name still exist.
  test::ScopedEnv env;
};

// Text that is not valid base64 gets the short refusal; text that decodes but has no known
// signature gets the longer one naming the formats. Empty data decodes to zero bytes and so
// belongs to the second group.
TEST_F(StagingTool, RefusalTexts) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const std::string wrong_kind = "error: Image non acceptée. Utilise un fichier PNG ou JPEG.";
  // The unpadded case is the same text that the next test sends with its `==` and sees accepted,
  // so the padding alone makes the difference.
  const std::pair<std::string, std::string> cases[] = {
      {"%%%", "error: Image non acceptée."},
      {"iVBORw0KGgpoZWxsbw", "error: Image non acceptée."},  // padding left off
      {b64("GIF89a\x01\x00\x01\x00"), wrong_kind},
      {"", wrong_kind},
      {"/9g=", wrong_kind},  // FF D8: two bytes of a JPEG start are not a JPEG
      {b64(kPngSignature.substr(0, 7)), wrong_kind},
  };
  for (const auto& [data_arg, want] : cases) EXPECT_EQ(stage(tool, data_arg), want) << data_arg;
  EXPECT_FALSE(fs::exists(data / "vision-stage" / "paste-1.png"));
}

TEST_F(StagingTool, TrimmedPngIsStagedUnderTheDataFolder) {
  test::LineProcess tool({MVD_IPC_TOOL});
  // Spaces in front and a newline behind are dropped before decoding.
  const std::string path = stage(tool, "  iVBORw0KGgpoZWxsbw==\n");
  EXPECT_EQ(fs::path(path).parent_path(), data / "vision-stage");
  const std::string name = fs::path(path).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(paste-[0-9]+\.png)"))) << path;
  EXPECT_EQ(read_all(path), kPngSignature + "hello");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: the image is for its
  // owner only, and so is the folder checked below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data / "vision-stage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Read back as an attachment: the kind word and the same bytes.
  EXPECT_EQ(load_image_attachment(path).value_or("refused"), "png:iVBORw0KGgpoZWxsbw==");
}

// Each kind has one path per process, so a second image overwrites the first. Whoever needs the
// earlier bytes has to read them before staging again.
TEST_F(StagingTool, OneJpegPathPerProcessAndTheSizeLimit) {
  test::LineProcess tool({MVD_IPC_TOOL});
  const std::string first = stage(tool, b64(kJpegStart + "first"));
  const std::string second = stage(tool, b64(kJpegStart + "second"));
  EXPECT_TRUE(first.ends_with(".jpg")) << first;
  EXPECT_EQ(first, second);
  EXPECT_EQ(read_all(second), kJpegStart + "second");
  EXPECT_EQ(load_image_attachment(second).value_or("refused"), "jpeg:" + b64(kJpegStart + "second"));

  std::string at_limit = kPngSignature;
  // Resizing keeps the signature and pads up to the limit, so the signature's bytes count towards
  // the size. Exactly the limit passes and one byte more is refused.
  at_limit.resize(kImageSizeLimit, 'x');
  const std::string png = stage(tool, b64(at_limit));
  ASSERT_TRUE(png.ends_with(".png")) << png.substr(0, 200);
  EXPECT_EQ(fs::file_size(png), kImageSizeLimit);
  EXPECT_EQ(stage(tool, b64(at_limit + "y")), "error: Image trop volumineuse ou vide.");
  // The refused one left the staged file as it was.
  EXPECT_EQ(fs::file_size(png), kImageSizeLimit);
  // Kind before size: an over-long GIF gets the kind's text.
  std::string gif = "GIF89a";
  // Too long and of the wrong kind at once, which shows which of the two checks answers.
  gif.resize(kImageSizeLimit + 10, 'x');
  EXPECT_EQ(stage(tool, b64(gif)), "error: Image non acceptée. Utilise un fichier PNG ou JPEG.");
}

TEST_F(StagingTool, ALinkPlantedAtTheNameIsReplacedNotFollowed) {
  test::LineProcess tool({MVD_IPC_TOOL});
  // Staged once just to learn the path, since the name depends on the running tool.
  const std::string path = stage(tool, b64(kPngSignature + "one"));
  ASSERT_TRUE(path.ends_with(".png")) << path;
  test::TempDir elsewhere;
  const fs::path target = elsewhere / "precious.txt";
  write_all(target, "keep me");
  // The staged file has to go first, as a link cannot be created over an existing name.
  fs::remove(path);
  fs::create_symlink(target, path);

  // The same path must come back with a regular file in place of the link. Writing through the
  // link would have overwritten the target outside the folder.
  EXPECT_EQ(stage(tool, b64(kPngSignature + "two")), path);
  EXPECT_EQ(read_all(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_all(path), kPngSignature + "two");
  // No temporary file stays beside it.
  std::size_t entries = 0;
  // Each comparison adds 0 or 1, so the sum counts the entries other than the staged file.
  for (const auto& e : fs::directory_iterator(data / "vision-stage")) entries += e.path().string() != path;
  EXPECT_EQ(entries, 0u);
}

TEST_F(StagingTool, AVisionStageFolderThatIsALinkIsRefused) {
  test::TempDir elsewhere;
  // Planted before the tool starts, so the tool finds the link where it would otherwise use a
  // folder of its own.
  fs::create_directory_symlink(elsewhere.path(), data / "vision-stage");
  test::LineProcess tool({MVD_IPC_TOOL});
  EXPECT_EQ(stage(tool, b64(kPngSignature + "x")), "error: Image non acceptée.");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(StagingTool, WithoutADataFolderAPrivateFolderUnderTheRuntimeDir) {
  // These have to be cleared together for the tool to be left without a data folder.
  // XDG_RUNTIME_DIR keeps its value from SetUp and becomes the place to fall back to.
  env.unset("MVD_DATA_DIR").unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  test::LineProcess tool({MVD_IPC_TOOL});
  const std::string png = stage(tool, b64(kPngSignature + "p"));
  const std::string jpg = stage(tool, b64(kJpegStart + "j"));
  const fs::path stage_dir = fs::path(png).parent_path();
  EXPECT_EQ(fs::path(jpg).parent_path(), stage_dir);  // one folder for the process
  EXPECT_EQ(stage_dir.filename(), "vision-stage");
  const fs::path own = stage_dir.parent_path();
  EXPECT_EQ(own.parent_path(), runtime.path());
  std::smatch m;
  const std::string leaf = own.filename().string();
  ASSERT_TRUE(std::regex_match(leaf, m, std::regex(R"(mvd-vision-([0-9]+)-[A-Za-z0-9]{6})"))) << leaf;
  // The number captured from the folder's name must also be the one in the file's name.
  EXPECT_EQ(fs::path(png).filename(), "paste-" + m[1].str() + ".png");
  struct stat st {};
  // lstat does not follow links, so a link to a folder would not pass the check below.
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_all(png), kPngSignature + "p");
}

// The number in a name decides: entries of a process that has ended are removed, those of a living
// one stay. Names of another form and links are left alone, even when a link carries an ended pid.
TEST_F(StagingTool, StartRemovesWhatEndedRunsLeft) {
  const pid_t dead = reaped_pid();
  // The test's own pid is certain to be alive while the tool runs, and it is not the tool's, so
  // keeping these entries cannot be explained by the tool sparing its own.
  const std::string live = std::to_string(::getpid());
  const std::string gone = std::to_string(dead);
  const fs::path stage_dir = data / "vision-stage";
  fs::create_directory(stage_dir);
  write_all(stage_dir / ("paste-" + gone + ".png"), "old");
  write_all(stage_dir / ("paste-" + gone + ".jpg"), "old");
  write_all(stage_dir / ("paste-" + gone + ".7.tmp"), "half");
  write_all(stage_dir / ("paste-" + gone + ".png." + gone + ".3.mvd-tmp"), "half");
  write_all(stage_dir / ("paste-" + live + ".png"), "mine");
  write_all(stage_dir / "notes.txt", "other");
  test::TempDir elsewhere;
  write_all(elsewhere / "target", "t");
  // Takes a second ended pid because the name with the first one is already used by a regular
  // file.
  fs::create_symlink(elsewhere / "target", stage_dir / ("paste-" + std::to_string(reaped_pid()) + ".png"));

  const fs::path dead_folder = runtime / ("mvd-vision-" + gone + "-AbC123");
  fs::create_directories(dead_folder / "vision-stage");
  write_all(dead_folder / "vision-stage" / ("paste-" + gone + ".png"), "old");
  const fs::path live_folder = runtime / ("mvd-vision-" + live + "-XyZ789");
  fs::create_directories(live_folder / "vision-stage");
  const fs::path dead_link = runtime / ("mvd-vision-" + gone + "-LiNk00");
  // Named like a leftover folder but pointing outside. Following it while deleting would destroy
  // the target's contents.
  fs::create_directory_symlink(elsewhere.path(), dead_link);

  // Started only now, since the clean-up has to find everything planted above.
  test::LineProcess tool({MVD_IPC_TOOL});
  // Any answer comes after the start's clean-up.
  ASSERT_TRUE(tool.ask(R"({"id":1,"cmd":"nothing_here"})").has_value());
  EXPECT_FALSE(fs::exists(stage_dir / ("paste-" + gone + ".png")));
  EXPECT_FALSE(fs::exists(stage_dir / ("paste-" + gone + ".jpg")));
  EXPECT_FALSE(fs::exists(stage_dir / ("paste-" + gone + ".7.tmp")));
  EXPECT_FALSE(fs::exists(stage_dir / ("paste-" + gone + ".png." + gone + ".3.mvd-tmp")));
  EXPECT_EQ(read_all(stage_dir / ("paste-" + live + ".png")), "mine");
  EXPECT_TRUE(fs::exists(stage_dir / "notes.txt"));
  std::size_t links = 0;
  // Asks about the entry itself, not its target, so the surviving link is counted as a link.
  for (const auto& e : fs::directory_iterator(stage_dir)) links += e.is_symlink();
  EXPECT_EQ(links, 1u);
  EXPECT_FALSE(fs::exists(dead_folder));
  EXPECT_TRUE(fs::exists(live_folder / "vision-stage"));
  EXPECT_TRUE(fs::is_symlink(dead_link));
  EXPECT_TRUE(fs::exists(elsewhere / "target"));
}

class Attachment : public ::testing::Test {
 protected:
  test::TempDir dir;
};

// Blank paths, URLs and paths starting with `//` get the short refusal, and a missing file has its
// own text. Links, folders, devices, empty files and oversized files share one text, and the
// signature comes last. An empty file is therefore refused for its size, whereas staging empty
// data is refused for its kind.
TEST_F(Attachment, RefusalsFollowTheChecks) {
  write_all(dir / "real.png", kPngSignature + "data");
  // Points to a valid PNG, so only its being a link can cause the refusal.
  fs::create_symlink(dir / "real.png", dir / "link.png");
  fs::create_directory(dir / "folder.png");
  write_all(dir / "empty.png", "");
  std::string over = kPngSignature;
  over.resize(kImageSizeLimit + 1, 'x');
  write_all(dir / "over.png", over);
  write_all(dir / "text.png", "plain text");
  const std::pair<std::string, std::string> cases[] = {
      {"", "Image non acceptée."},
      {"   ", "Image non acceptée."},
      {"http://example.invalid/a.png", "Image non acceptée."},
      {"//server/share/a.png", "Image non acceptée."},
      {(dir / "missing.png").string(), "Image inaccessible."},
      {(dir / "link.png").string(), "Image trop volumineuse ou vide."},
      {(dir / "folder.png").string(), "Image trop volumineuse ou vide."},
      {(dir / "empty.png").string(), "Image trop volumineuse ou vide."},
      {(dir / "over.png").string(), "Image trop volumineuse ou vide."},
      {"/dev/null", "Image trop volumineuse ou vide."},
      {(dir / "text.png").string(), "Image non acceptée. Utilise un fichier PNG ou JPEG."},
  };
  for (const auto& [path, want] : cases) {
    auto got = load_image_attachment(path);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.message(), want) << path;
  }
}

TEST_F(Attachment, AFifoIsRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits until a writer appears, and none ever does here. The
  // read runs on its own thread so the wait can be timed; the async policy is needed because a
  // deferred call would not start until get().
  auto pending = std::async(std::launch::async, [&] { return load_image_attachment(fifo.string()); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "blocked on the FIFO";
  auto got = pending.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "Image trop volumineuse ou vide.");
}

// The names are swapped on purpose: JPEG bytes under .png and PNG bytes under .jpg. The JPEG is
// also exactly at the limit, so the read side includes the limit as staging does.
TEST_F(Attachment, TheKindComesFromTheBytesNotTheName) {
  std::string at_limit = kJpegStart;
  at_limit.resize(kImageSizeLimit, 'j');
  write_all(dir / "photo.png", at_limit);
  write_all(dir / "picture.jpg", kPngSignature + "png inside");
  // White space around the path is trimmed before the file is opened.
  EXPECT_EQ(load_image_attachment("  " + (dir / "picture.jpg").string() + "\n").value_or("refused"),
            "png:" + b64(kPngSignature + "png inside"));
  EXPECT_EQ(load_image_attachment((dir / "photo.png").string()).value_or("refused"), "jpeg:" + b64(at_limit));
}

TEST(ImageKind, Signatures) {
  // The signature alone is enough; nothing has to follow it.
  EXPECT_EQ(detect_image_kind(kPngSignature).value_or("?"), "png");
  EXPECT_EQ(detect_image_kind(kJpegStart).value_or("?"), "jpeg");
  // The prefixes are one byte short of a match. They are cut from views of the constants, because
  // a view of a string's own substr would point into a temporary that is already gone.
  for (std::string_view other : {std::string_view(""), std::string_view(kPngSignature).substr(0, 7),
                                 std::string_view(kJpegStart).substr(0, 2), std::string_view("GIF89a")})
    EXPECT_EQ(detect_image_kind(other).message(), "Image non acceptée. Utilise un fichier PNG ou JPEG.");
}

}  // namespace
}  // namespace mvd
