// Storing capture attachments through mvd-ipc without a window: every
// refusal text, the private folder and files, and a folder someone else
// prepared refused with nothing written behind it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::browser {
namespace {

namespace fs = std::filesystem;

// Eight signature bytes plus sixteen fillers make 24 bytes. The tests hold both sides of that
// length: this value is stored, and its first 23 bytes are refused as not being a PNG.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, 'p');  // 24 bytes

// Pads as the standard alphabet requires, so a refused case fails on its bytes and not on its
// encoding: the 44-byte JPEG leaves a last group of two bytes and ends with one "=", while the 24
// bytes of kPng need none.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte matters where char is signed: 0x89 would otherwise widen to a
    // negative number and fill the high bits of n.
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= std::uint8_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// One tool process over its own temporary runtime folder. Members are destroyed in reverse order,
// so the process goes first, then the environment, then the folder it worked in.
struct Store {
  test::TempDir runtime;
  test::ScopedEnv env;
  std::unique_ptr<test::LineProcess> tool;
  int id = 0;
  Store() {
    // Both variables are set before the process is created, so that it starts with the temporary
    // folders in its environment.
    env.set("XDG_RUNTIME_DIR", runtime.path().string()).set("MVD_DATA_DIR", (runtime / "data").string());
    tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
  }
  // {ok, value or error}
  json::Value save(const std::string& image) {
    json::Object args;
    args.set("image", json::Value(image));
    const std::string line = R"({"id":)" + std::to_string(++id) + R"(,"cmd":"save_annotation_png","args":)" +
                             json::to_compact(json::Value(std::move(args))) + "}";
    auto answer = tool->ask(line, 20000);
    // No answer is read as empty text, and text that does not parse becomes a null value, so the
    // failure surfaces in the caller's expectation.
    auto parsed = json::parse(answer.value_or(""));
    return parsed.ok() ? std::move(parsed).value() : json::Value(nullptr);
  }
  // An answer without an error is returned in brackets with its JSON, which matches no refusal and
  // shows in the failure output what came back.
  static std::string outcome(const json::Value& a) {
    if (const std::string* e = a.get_string("error")) return *e;
    return "<no error: " + json::to_compact(a) + ">";
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CaptureStoreCommand, RefusesEachBadImageWithItsSentence) {
  Store s;
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, 'j');
  struct Case {
    std::string image, error;
  };
  // The 1,500,001 letters are one more than a multiple of four, so they are not whole base64
  // either; expecting the size sentence shows that length is checked before decoding.
  const std::vector<Case> cases = {
      {"", "Capture vide ou trop grande. Aucune pièce jointe n’est créée."},
      {" \n\t ", "Capture vide ou trop grande. Aucune pièce jointe n’est créée."},
      {std::string(1'500'001, 'A'), "Capture vide ou trop grande. Aucune pièce jointe n’est créée."},
      {"!!!!", "Capture illisible. Aucune pièce jointe n’est créée."},
      {"iVBORw0KGgo", "Capture illisible. Aucune pièce jointe n’est créée."},  // padding required
      {base64(jpeg), "Ce n’est pas une image PNG. Aucune pièce jointe n’est créée."},
      {base64(kPng.substr(0, 23)), "Ce n’est pas une image PNG. Aucune pièce jointe n’est créée."},
  };
  for (const auto& c : cases) {
    const json::Value a = s.save(c.image);
    // Only the first 20 characters label a failure, which keeps the oversized image out of the
    // output.
    EXPECT_EQ(Store::outcome(a), c.error) << c.image.substr(0, 20);
  }
  const fs::path folder = s.runtime / "mvd-annotation-captures";
  // One store served all the cases, so this single check covers them together. The folder itself
  // may exist or not; what counts is that no file was left in it.
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

TEST(CaptureStoreCommand, StoresAPngPrivatelyAndAnswersItsPath) {
  Store s;
  // Blanks and line ends around the text must be dropped before decoding.
  const json::Value a = s.save("  \n" + base64(kPng) + "\r\n ");
  const json::Value* path = a.get("value");
  ASSERT_TRUE(path && path->is_string()) << json::to_compact(a);
  const fs::path file(path->as_string());
  EXPECT_EQ(file.parent_path(), s.runtime / "mvd-annotation-captures");
  const std::string name = file.filename().string();
  EXPECT_EQ(name.rfind("annotation-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".png");
  EXPECT_EQ(read_all(file), kPng);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone:
  // owner read and write here, owner-only access for the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CaptureStoreCommand, AFolderSomeoneElsePreparedIsRefused) {
  const std::string refused = "Dossier de capture inaccessible. Aucune pièce jointe n’est créée.";
  {
    Store s;
    const fs::path elsewhere = s.runtime / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, s.runtime / "mvd-annotation-captures");
    EXPECT_EQ(Store::outcome(s.save(base64(kPng))), refused);
    EXPECT_TRUE(fs::is_empty(elsewhere));  // nothing written behind the link
  }
  {
    Store s;
    const fs::path folder = s.runtime / "mvd-annotation-captures";
    fs::create_directory(folder);
    // Permissions are set in a separate step because the process umask would narrow those given at
    // creation. The folder is real and belongs to the same user, so its open mode is what gets it
    // refused.
    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(Store::outcome(s.save(base64(kPng))), refused);
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

}  // namespace
}  // namespace mvd::browser
