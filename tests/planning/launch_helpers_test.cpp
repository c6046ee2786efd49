// The launch planning helpers: the log excerpt of a failed server (paths
// masked, keyword lines, the 420-byte cut) and the device and instance
// pickers.
#include <gtest/gtest.h>

#include "planning/launch_helpers.hpp"
#include "runtime/launch_args.hpp"
#include "runtime/runtime_logs.hpp"
#include "support/scoped_env.hpp"

namespace mvd::planning {
namespace {

// The UTF-8 bytes of the one-character ellipsis U+2026, which replaces a masked path.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(LaunchLogExcerpt, Rows) {
  test::ScopedEnv env;
  // A home outside /home, so the row for the user's own home can pass only if the variable is
  // read; the fixed /home and /root prefixes would not match it.
  env.set("HOME", "/srv/people/ana");
  std::string ten, six;
  for (int i = 1; i <= 10; ++i)
    ten += i == 2 ? "load: CUDA init\n" : i == 9 ? "  ERROR: out of memory  \r\n" : "line " + std::to_string(i) + "\n";
  for (int i = 1; i <= 6; ++i) six += "plain " + std::to_string(i) + "\n";
  // A masked path runs up to a blank or a quote, and the character that ends it is kept. Unicode
  // blanks count too, such as the no-break space C2 A0. Other characters belong to the path, so
  // "=x" after the file name disappears with it. A path must also start at a word boundary:
  // "x/home/bob" stays.
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"drive path between words", "error: cannot open C:\\models\\x.gguf now", "error: cannot open " + kEllipsis + " now"},
      {"forward-slash drive path", "failed d:/m/x.gguf here", "failed " + kEllipsis + " here"},
      {"network path", "failed \\\\nas\\share\\y.gguf there", "failed " + kEllipsis + " there"},
      {"a lone backslash", "error a\\b", "error a\\b"},
      {"a quoted path keeps its quotes", "error \"C:\\models\\x.gguf\" gone", "error \"" + kEllipsis + "\" gone"},
      {"single quotes end a path", "error 'C:\\m\\x.gguf'", "error '" + kEllipsis + "'"},
      {"a drive letter at the very end", "error C:", "error C:"},
      {"a path ended by a no-break space", "error C:\\m\\x.gguf\xC2\xA0suite", "error " + kEllipsis + "\xC2\xA0suite"},
      {"a path ended by an ideographic space", "error C:\\m\xE3\x80\x80suite", "error " + kEllipsis + "\xE3\x80\x80suite"},
      {"home paths", "error /home/bob/m.gguf and /root/x and /root and ~/m.gguf",
       "error " + kEllipsis + " and " + kEllipsis + " and " + kEllipsis + " and " + kEllipsis},
      {"the user's own home", "ggml: /srv/people/ana/models/m.gguf=x", "ggml: " + kEllipsis},
      {"a home path after a no-break space", "error\xC2\xA0/home/bob/m.gguf", "error\xC2\xA0" + kEllipsis},
      {"other absolute paths stay", "error /opt/models/m.gguf", "error /opt/models/m.gguf"},
      {"a home folder inside a word stays", "error x/home/bob", "error x/home/bob"},
      {"keyword lines", ten, "load: CUDA init ERROR: out of memory"},
      {"no keyword line: the last four", six, "plain 3 plain 4 plain 5 plain 6"},
      {"only blanks", " \n\t\n\xC2\xA0\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_log_excerpt(c.in), c.out) << c.what;

  // 430 bytes with a two-byte character at bytes 420 and 421 → 419 bytes;
  // a one-byte character there → 420 bytes.
  const std::string two = std::string(419, 'e') + "\xC3\xA9" + std::string(9, 'e');
  // Guards the arithmetic of the row: 419 + 2 + 9 bytes. A plain cut at 420 would keep C3 without
  // its second byte A9 and leave invalid UTF-8, so the cut steps back to 419.
  ASSERT_EQ(two.size(), 430u);
  EXPECT_EQ(runtime_log_excerpt(two), std::string(419, 'e'));
  const std::string one = std::string(430, 'e');
  EXPECT_EQ(runtime_log_excerpt(one), std::string(420, 'e'));
}

// The message is a fixed sentence, then a details line holding the excerpt, so the masking must
// reach the text shown to the user. The accented folder name checks that non-ASCII letters do not
// end a path early, which would leave the rest of it readable.
TEST(LaunchLogExcerpt, AFailedStartsMessageCarriesNoHomePath) {
  test::ScopedEnv env;
  env.set("HOME", "/home/ana");
  const std::string message =
      early_exit_message("llama_model_load: error loading model '/home/ana/Modèles/q.gguf'\nggml: failed\n");
  EXPECT_EQ(message, "Le processus local s'est arrêté avant d'être prêt.\nDétails techniques : llama_model_load: error loading model '" +
                         kEllipsis + "' ggml: failed");
  // A log of blanks gives an empty excerpt, and the details line is then left out altogether.
  EXPECT_EQ(early_exit_message("\n \n"), "Le processus local s'est arrêté avant d'être prêt.");
}

// Id, back end and usability are what the pickers are tested on; the other values are fillers.
PlanGpu device(std::string id, std::string backend, bool usable = true) {
  return {std::move(id), "n", "v", std::move(backend), 1, 0, usable};
}

// An empty id list counts as all CUDA. One id is enough to make the answer false: V has another
// back end, X is CUDA but unusable, and Z is not in the list.
TEST(LaunchHelpers, DevicePickers) {
  const std::vector<PlanGpu> devices = {device("A", "cuda"), device("B", "cuda"), device("V", "vulkan"),
                                        device("X", "cuda", false)};
  EXPECT_TRUE(all_cuda_devices({}, devices));
  EXPECT_TRUE(all_cuda_devices({"A", "B"}, devices));
  EXPECT_FALSE(all_cuda_devices({"A", "V"}, devices));
  EXPECT_FALSE(all_cuda_devices({"A", "X"}, devices));
  EXPECT_FALSE(all_cuda_devices({"A", "Z"}, devices));
  // The result follows the order of the requested ids, not of the devices, and skips unknown ids.
  // It holds pointers into the given vector, so that vector must outlive it and must not
  // reallocate meanwhile.
  const auto picked = devices_for_ids({"B", "none", "A"}, devices);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0], &devices[1]);
  EXPECT_EQ(picked[1], &devices[0]);
  // Unlike the CUDA check, this keeps unusable devices: X is listed.
  EXPECT_EQ(device_ids(devices), (std::vector<std::string>{"A", "B", "V", "X"}));
  // Reading stops at the first byte that is not an ASCII letter. "0CUDA" therefore gives nothing,
  // and so does "Ét", whose first byte is C3.
  const std::pair<const char*, const char*> letters[] = {
      {"CUDA0", "CUDA"}, {"Vulkan12", "Vulkan"}, {"ROCm", "ROCm"}, {"0CUDA", ""}, {"", ""}, {"\xC3\x89t", ""}};
  for (const auto& [in, out] : letters) EXPECT_EQ(leading_ascii_letters(in), out) << in;
}

TEST(LaunchHelpers, MatchingInstanceIndices) {
  std::vector<InstanceRecord> records(4);
  records[0].model_file = "/a";
  records[1].model_file = "/b";
  records[2].model_file = "/a";
  records[3].model_file = "/c";
  // Returns positions in ascending order, with each match and not just the first: records 0 and 2
  // share "/a".
  EXPECT_EQ(matching_instance_indices(records, [](const InstanceRecord& r) { return r.model_file == "/a"; }),
            (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(matching_instance_indices(records, [](const InstanceRecord&) { return false; }).empty());
}

}  // namespace
}  // namespace mvd::planning
