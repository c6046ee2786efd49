/*
 * Builds small GGUF files byte by byte in a temp folder and checks what the metadata reader
 * answers for them. Table rows pair an input with the expected answer, and one parameterized body
 * per table writes the file, calls the reader and compares. The lookup rows pin where a scan goes
 * on and where it gives up: pairs visited, string length, array size and nesting. The string and
 * skip tests drive GgufInput directly, because there the position left behind matters as much as
 * the result. The digest test at the end looks at raw file bytes and needs no GGUF structure.
 */
#include "models/gguf/gguf_metadata.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/gguf_writer.hpp"
#include "support/temp_dir.hpp"

namespace mvd::models {
namespace {

using test::GgufBuilder;
using test::GgufType;
using test::gguf_le32;
using test::gguf_le64;
using test::gguf_str;

// A type tag takes four little-endian bytes, both in front of a pair's value and as the element
// type inside an array header.
std::string type_bytes(GgufType t) { return gguf_le32(static_cast<std::uint32_t>(t)); }

// A pair whose value is an array header (element type, count) and `payload`.
std::string array_pair(std::string_view key, GgufType element, std::uint64_t count, const std::string& payload) {
  // The count is written as given and not compared with the payload, so a row can declare 2^62
  // elements over three bytes.
  return gguf_str(key) + type_bytes(GgufType::array) + type_bytes(element) + gguf_le64(count) + payload;
}

// An array nested `depth` levels deep whose innermost array holds one u8.
std::string nested_array_value(int depth) {
  // Level one: element type u8, count 1, one byte. The result starts at the element type, so the
  // caller still has to write the array tag that belongs to the pair.
  std::string inner = type_bytes(GgufType::u8) + gguf_le64(1) + std::string(1, '\x07');
  // Each turn puts one more array of a single element around the value. Counting starts at 1, so
  // depth 8 makes seven turns and eight arrays in all.
  for (int i = 1; i < depth; ++i) inner = type_bytes(GgufType::array) + gguf_le64(1) + inner;
  return inner;
}

// One lookup: the file to build, the key suffix to ask for and the answer. The file is a function
// rather than a string, so rows of a megabyte are built when their own test runs and not while the
// table is initialized.
struct LookupCase {
  const char* name;
  std::function<std::string()> file;
  const char* suffix;
  // An empty optional stands for "not found", whether the key is absent or the scan had to give
  // up.
  std::optional<std::uint32_t> expected;
};

// Gives the table a function without arguments, so rows can name the generated model without
// building it.
std::string tiny() { return test::tiny_llama_gguf(); }

const LookupCase kLookupCases[] = {
    {"tiny_model_context", tiny, "context_length", 2048},
    {"tiny_model_blocks", tiny, "block_count", 2},
    {"tiny_model_embedding", tiny, "embedding_length", 64},
    // Absent: the scan runs through the tokenizer arrays to the last pair.
    {"tiny_model_no_experts", tiny, "expert_count", std::nullopt},
    {"zero_pairs_declared",
     [] { return GgufBuilder().add_u32("llama.context_length", 4096).set_declared_kv_count(0).bytes(); },
     "context_length", std::nullopt},
    {"more_pairs_declared_than_present",
     [] { return GgufBuilder().add_u32("a.other", 1).set_declared_kv_count(50).bytes(); },
     "context_length", std::nullopt},
    {"any_architecture_prefix",
     [] { return GgufBuilder().add_u32("qwen3moe.expert_count", 128).bytes(); }, "expert_count", 128},
    {"key_only_starts_like_suffix",
     [] { return GgufBuilder().add_u32("llama.context_length_x", 7).bytes(); }, "context_length", std::nullopt},
    {"key_shorter_than_suffix",
     [] { return GgufBuilder().add_u32("length", 9).add_u32("x.context_length", 1024).bytes(); },
     "context_length", 1024},
    {"f32_match_skipped_for_later_integer",
     [] { return GgufBuilder().add_f32("a.context_length", 8192.0f).add_u32("b.context_length", 4096).bytes(); },
     "context_length", 4096},
    {"string_match_skipped_for_later_integer",
     [] { return GgufBuilder().add_string("a.context_length", "8192").add_u32("b.context_length", 2048).bytes(); },
     "context_length", 2048},
    {"first_integer_match_wins",
     [] { return GgufBuilder().add_u32("a.context_length", 1111).add_u32("b.context_length", 2222).bytes(); },
     "context_length", 1111},
    {"i32_minus_one_reads_unsigned",
     [] { return GgufBuilder().add_i32("a.block_count", -1).bytes(); }, "block_count", 4294967295u},
    {"u64_below_2_32",
     [] { return GgufBuilder().add_u64("a.context_length", 4294967295ull).bytes(); }, "context_length",
     4294967295u},
    {"i64_value", [] { return GgufBuilder().add_i64("a.context_length", 32768).bytes(); }, "context_length", 32768},
    {"u64_of_2_32_ends_lookup",
     [] {
       // 2^32 is one more than a u32 can hold. Unlike an f32 or string match, which is passed
       // over, this integer match settles the lookup: the 512 behind it is not taken.
       return GgufBuilder().add_u64("a.context_length", 4294967296ull).add_u32("b.context_length", 512).bytes();
     },
     "context_length", std::nullopt},
    {"match_as_256th_pair",
     [] {
       // Fillers 0 to 254 are 255 pairs, so the match is the 256th, the last place where it is
       // still found.
       GgufBuilder b;
       for (int i = 0; i < 255; ++i) b.add_u32("filler." + std::to_string(i), static_cast<std::uint32_t>(i));
       return b.add_u32("a.context_length", 4096).bytes();
     },
     "context_length", 4096},
    {"match_as_257th_pair",
     [] {
       GgufBuilder b;
       // One filler more moves the match to place 257, and the same pair is no longer found.
       for (int i = 0; i < 256; ++i) b.add_u32("filler." + std::to_string(i), static_cast<std::uint32_t>(i));
       return b.add_u32("a.context_length", 4096).bytes();
     },
     "context_length", std::nullopt},
    {"key_of_exactly_1_mib",
     [] {
       // The suffix has 14 characters, so the whole key is 1048576 bytes long, the greatest length
       // accepted here.
       std::string key(1048576 - 14, 'k');
       key += "context_length";
       return GgufBuilder().add_u32(key, 3000).bytes();
     },
     "context_length", 3000},
    {"key_declaring_1_mib_plus_one",
     [] {
       std::string key(1048577, 'k');
       return GgufBuilder().add_raw_pair(gguf_str(key) + type_bytes(GgufType::u32) + gguf_le32(1)).bytes();
     },
     "context_length", std::nullopt},
    {"key_declaring_huge_length_in_small_file",
     [] { return GgufBuilder().add_raw_pair(gguf_le64(0xFFFFFFFFFFFFFFF0ull) + "abc").bytes(); },
     "context_length", std::nullopt},
    {"string_value_of_1_mib_skipped",
     [] {
       // A value of 2^20 bytes is still stepped over, and the scan reaches the 640 behind it.
       return GgufBuilder()
           .add_string("general.description", std::string(1048576, 'd'))
           .add_u32("a.context_length", 640)
           .bytes();
     },
     "context_length", 640},
    {"string_value_declaring_1_mib_plus_one",
     [] {
       // The declared length and the bytes present agree, so the file is not cut short. The one
       // byte above 2^20 is what ends the scan before the matching pair.
       return GgufBuilder()
           .add_raw_pair(gguf_str("general.description") + type_bytes(GgufType::string) + gguf_le64(1048577) +
                         std::string(1048577, 'd'))
           .add_u32("a.context_length", 640)
           .bytes();
     },
     "context_length", std::nullopt},
    {"unknown_value_type",
     [] {
       // The size of a value with tag 13 is not known, so the start of the next pair cannot be
       // found either. The lookup ends although a good match follows.
       return GgufBuilder()
           .add_raw_pair(gguf_str("general.odd") + gguf_le32(13) + gguf_le32(0))
           .add_u32("a.context_length", 640)
           .bytes();
     },
     "context_length", std::nullopt},
    {"unknown_type_under_matching_key",
     [] { return GgufBuilder().add_raw_pair(gguf_str("a.context_length") + gguf_le32(99) + gguf_le32(5)).bytes(); },
     "context_length", std::nullopt},
    {"fixed_array_skipped",
     [] {
       // 20000 floats are 80000 bytes. Elements of fixed size can be stepped over by count times
       // size, so the limit of 10000 that the string array rows show does not apply.
       return GgufBuilder()
           .add_f32_array("tokenizer.ggml.scores", std::vector<float>(20000, -1.0f))
           .add_u32("a.context_length", 700)
           .bytes();
     },
     "context_length", 700},
    {"fixed_array_longer_than_file",
     [] {
       // 2^62 elements of one byte still fit a 64-bit size, so this row is about a size far beyond
       // the end of the file, not about overflow.
       return GgufBuilder()
           .add_raw_pair(array_pair("a.big", GgufType::u8, 1ull << 62, "xyz"))
           .add_u32("a.context_length", 700)
           .bytes();
     },
     "context_length", std::nullopt},
    {"fixed_array_size_overflows",
     [] {
       // The count times 8 bytes is 2^64 + 8, which wraps to 8 in 64 bits. A skip that trusted the
       // product would land just behind the next pair's key length and read on from the wrong
       // place.
       return GgufBuilder()
           .add_raw_pair(array_pair("a.big", GgufType::u64, 0x2000000000000001ull, ""))
           .add_u32("a.context_length", 700)
           .bytes();
     },
     "context_length", std::nullopt},
    {"string_array_skipped",
     [] {
       // Each string carries its own length, so the 900 is reached only when all three lengths are
       // followed correctly.
       return GgufBuilder()
           .add_string_array("tokenizer.ggml.tokens", {"a", "bb", "ccc"})
           .add_u32("a.context_length", 900)
           .bytes();
     },
     "context_length", 900},
    {"string_array_of_10000",
     [] {
       // 10000 strings is the largest array that the scan still walks through.
       return GgufBuilder()
           .add_string_array("tokenizer.ggml.tokens", std::vector<std::string>(10000, "t"))
           .add_u32("a.context_length", 900)
           .bytes();
     },
     "context_length", 900},
    {"string_array_above_visit_limit",
     [] {
       // With one string more the scan gives up, and the pair behind the array is not found even
       // though the file is whole.
       return GgufBuilder()
           .add_string_array("tokenizer.ggml.tokens", std::vector<std::string>(10001, "t"))
           .add_u32("a.context_length", 900)
           .bytes();
     },
     "context_length", std::nullopt},
    {"string_array_declaring_huge_count",
     [] {
       // The header promises 2^48 - 1 strings and one is present. The lookup must end without an
       // answer.
       return GgufBuilder()
           .add_raw_pair(array_pair("tokenizer.ggml.tokens", GgufType::string, 0xFFFFFFFFFFFFull, gguf_str("t")))
           .add_u32("a.context_length", 900)
           .bytes();
     },
     "context_length", std::nullopt},
    {"array_of_unknown_elements",
     [] {
       // Here the tag that is not known belongs to the elements, not to the pair. Without an
       // element size the end of the array cannot be worked out.
       return GgufBuilder()
           .add_raw_pair(gguf_str("a.odd") + type_bytes(GgufType::array) + gguf_le32(40) + gguf_le64(1) + "x")
           .add_u32("a.context_length", 900)
           .bytes();
     },
     "context_length", std::nullopt},
    {"nested_arrays_within_depth",
     [] {
       // The array tag belongs to the pair and adds no level of its own, so this value is eight
       // arrays deep and still skipped.
       return GgufBuilder()
           .add_raw_pair(gguf_str("a.nest") + type_bytes(GgufType::array) + nested_array_value(8))
           .add_u32("a.context_length", 1500)
           .bytes();
     },
     "context_length", 1500},
    {"nested_arrays_too_deep",
     [] {
       // A ninth level is one too many, and the scan stops before the matching pair.
       return GgufBuilder()
           .add_raw_pair(gguf_str("a.nest") + type_bytes(GgufType::array) + nested_array_value(9))
           .add_u32("a.context_length", 1500)
           .bytes();
     },
     "context_length", std::nullopt},
    {"invalid_utf8_before_suffix",
     [] { return GgufBuilder().add_u32("\xFF\xC3(.context_length", 2000).bytes(); }, "context_length", 2000},
    {"bad_magic", [] { return test::gguf_with_bad_magic(tiny()); }, "context_length", std::nullopt},
    {"empty_file", [] { return std::string(); }, "context_length", std::nullopt},
    {"short_header", [] { return test::gguf_truncated(tiny(), 23); }, "context_length", std::nullopt},
    {"cut_inside_matching_value",
     [] {
       // Dropping the last byte leaves the key, the tag and three of the four value bytes. The
       // answer must be "not found", not a number made from part of the value.
       const std::string whole = GgufBuilder().add_u32("a.context_length", 4096).bytes();
       return test::gguf_truncated(whole, whole.size() - 1);
     },
     "context_length", std::nullopt},
};

class GgufLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(GgufLookup, AnswersAsExpected) {
  test::TempDir dir;
  const auto path = dir / "model.gguf";
  test::write_file(path, GetParam().file());
  EXPECT_EQ(gguf_metadata_u32(path, GetParam().suffix), GetParam().expected);
}

// The row name becomes part of the test name, so googletest needs it to be unique within the table
// and made of letters, digits and underscores. The same holds for the other tables.
INSTANTIATE_TEST_SUITE_P(Table, GgufLookup, testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GgufLookupFiles, MissingFileFolderAndFifoAreNotFound) {
  test::TempDir dir;
  EXPECT_EQ(gguf_metadata_u32(dir / "absent.gguf", "context_length"), std::nullopt);
  EXPECT_EQ(gguf_metadata_u32(test::make_gguf_folder(dir / "folder.gguf"), "context_length"), std::nullopt);
  // Nobody writes to this FIFO: a blocking open would never return.
  const auto fifo = dir / "fifo.gguf";
  // Without this check a failed mkfifo would leave no file at all, and the lookup below would pass
  // for the wrong reason.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(gguf_metadata_u32(fifo, "context_length"), std::nullopt);
}

// One declared context length. The value is 64 bits wide so that a row can go beyond the u32
// range, and as_u64 picks the type it is stored with.
struct ContextCase {
  const char* name;
  std::uint64_t value;
  bool as_u64;
  std::optional<std::uint32_t> expected;
};

// Both ends of the range count as valid: 512 and 1048575 come back, while 511 and 1048576 give no
// answer.
const ContextCase kContextCases[] = {
    {"below_range", 511, false, std::nullopt},
    {"lowest", 512, false, 512},
    {"highest", 1048575, false, 1048575},
    {"above_range", 1048576, false, std::nullopt},
    {"zero", 0, false, std::nullopt},
    {"u64_in_range", 131072, true, 131072},
    {"u64_too_big", 1ull << 40, true, std::nullopt},
};

class GgufDeclaredContext : public testing::TestWithParam<ContextCase> {};

TEST_P(GgufDeclaredContext, KeepsOnlyThePlausibleRange) {
  test::TempDir dir;
  const auto path = dir / "model.gguf";
  GgufBuilder b;
  // A row above the u32 range has to set as_u64. The cast in the other branch would turn 2^40 into
  // 0, and the row would then test the zero case again.
  if (GetParam().as_u64) b.add_u64("llama.context_length", GetParam().value);
  else b.add_u32("llama.context_length", static_cast<std::uint32_t>(GetParam().value));
  test::write_file(path, b.bytes());
  EXPECT_EQ(gguf_declared_context(path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, GgufDeclaredContext, testing::ValuesIn(kContextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GgufDeclaredContextFiles, TinyModelAndMissingFile) {
  test::TempDir dir;
  EXPECT_EQ(gguf_declared_context(test::write_tiny_llama_gguf(dir / "tiny.gguf")), 2048u);
  EXPECT_EQ(gguf_declared_context(dir / "absent.gguf"), std::nullopt);
}

// The bytes as stored in the file, and the text expected once invalid UTF-8 has been replaced.
struct StringCase {
  const char* name;
  std::string raw;
  std::string text;
};

// EF BF BD is U+FFFD. A sequence that starts well but breaks off becomes one of them: E2 82 before
// "(" gives one. Bytes that cannot form a valid start are replaced singly, so the surrogate ED A0
// 80 gives three.
const StringCase kStringCases[] = {
    {"ascii", "llama.block_count", "llama.block_count"},
    {"valid_multibyte", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    {"lone_continuation", "a\x80z", "a\xEF\xBF\xBDz"},
    {"cut_sequence_then_ascii", "a\xE2\x82(", "a\xEF\xBF\xBD("},
    {"cut_sequence_at_end", "ab\xF0\x9F\x98", "ab\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"above_unicode", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"empty", "", ""},
};

class GgufString : public testing::TestWithParam<StringCase> {};

TEST_P(GgufString, ReplacesInvalidUtf8) {
  test::TempDir dir;
  const auto path = dir / "string.bin";
  // Four known bytes behind the string show where reading stopped. The position must follow the
  // stored length, not that of the replaced text, which can be longer.
  test::write_file(path, gguf_str(GetParam().raw) + "tail");
  auto in = GgufInput::open(path);
  ASSERT_TRUE(in.ok()) << in.message();
  auto text = gguf_read_string(*in);
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(*text, GetParam().text);
  EXPECT_EQ(in->remaining(), 4u);  // stopped right after the string
}

INSTANTIATE_TEST_SUITE_P(Table, GgufString, testing::ValuesIn(kStringCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GgufSkip, StopsRightAfterEachValue) {
  test::TempDir dir;
  const auto path = dir / "values.bin";
  // One value of each fixed type, a string and a nested array, each followed
  // by a u32 marker that must be read back intact.
  struct Value {
    GgufType type;
    std::string bytes;
  };
  // For the fixed types only the number of bytes matters, such as two for u16 and eight for f64.
  // The last entry is an array of two arrays, one holding a u16 and one a string.
  const std::vector<Value> values = {
      {GgufType::u8, "\x01"},
      {GgufType::i8, "\x02"},
      {GgufType::boolean, "\x01"},
      {GgufType::u16, "ab"},
      {GgufType::i16, "cd"},
      {GgufType::u32, "abcd"},
      {GgufType::i32, "efgh"},
      {GgufType::f32, "ijkl"},
      {GgufType::u64, "abcdefgh"},
      {GgufType::i64, "ijklmnop"},
      {GgufType::f64, "qrstuvwx"},
      {GgufType::string, gguf_str("hello")},
      {GgufType::array, type_bytes(GgufType::array) + gguf_le64(2) + type_bytes(GgufType::u16) + gguf_le64(1) +
                            "zz" + type_bytes(GgufType::string) + gguf_le64(1) + gguf_str("s")},
  };
  std::string file;
  // The marker contains the index, so a skip that lands on the marker of another value is noticed
  // too.
  for (std::size_t i = 0; i < values.size(); ++i) file += values[i].bytes + gguf_le32(0xC0DE0000u + i);
  test::write_file(path, file);

  auto in = GgufInput::open(path);
  ASSERT_TRUE(in.ok()) << in.message();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The type is passed in because the file holds no tag in front of these values. A failed skip
    // ends the test, since each later position depends on it.
    ASSERT_TRUE(gguf_skip_value(*in, static_cast<std::uint32_t>(values[i].type)).ok()) << i;
    std::uint32_t marker = 0;
    ASSERT_TRUE(in->read_u32(marker));
    EXPECT_EQ(marker, 0xC0DE0000u + i) << i;
  }
  EXPECT_EQ(in->remaining(), 0u);
  // With nothing left, even a value of one byte must be reported as a failure.
  EXPECT_FALSE(gguf_skip_value(*in, static_cast<std::uint32_t>(GgufType::u8)).ok());
}

// The digest is the file size in decimal, a colon and the SHA-256 in hex of at most the first
// 65536 bytes.
TEST(ModelFileDigest, SizeAndHashOfTheFirst64KiB) {
  test::TempDir dir;
  dir.write("ten.gguf", "0123456789");
  // SHA-256 of "0123456789", from sha256sum.
  EXPECT_EQ(model_file_digest(dir / "ten.gguf"),
            "10:84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  // An empty file has a digest of its own, the hash of zero bytes, and so differs from a missing
  // file, which gives an empty string.
  dir.write("empty.gguf", "");
  EXPECT_EQ(model_file_digest(dir / "empty.gguf"),
            "0:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 70000 bytes reach past the hashed 65536. The change at 66000 lies behind that point and the
  // one at 100 before it.
  std::string big(70000, 'x');
  dir.write("a.gguf", big);
  big[66000] = 'y';
  dir.write("b.gguf", big);
  // The change at 66000 is still in place, so c.gguf differs from a.gguf twice. The b.gguf check
  // shows that the byte at 100 is the one that counts.
  big[100] = 'y';
  dir.write("c.gguf", big);
  const auto a = model_file_digest(dir / "a.gguf");
  EXPECT_TRUE(a.starts_with("70000:")) << a;
  // Six characters for "70000:" and 64 hex digits for the hash.
  EXPECT_EQ(a.size(), 6u + 64u);
  EXPECT_EQ(model_file_digest(dir / "b.gguf"), a) << "a difference after 64 KiB is not seen";
  EXPECT_NE(model_file_digest(dir / "c.gguf"), a);
  EXPECT_EQ(model_file_digest(dir / "missing.gguf"), "");
  ASSERT_EQ(::mkfifo((dir / "fifo.gguf").c_str(), 0600), 0);
  EXPECT_EQ(model_file_digest(dir / "fifo.gguf"),
            "0:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
      << "a pipe gives no bytes and no wait";
}

}  // namespace
}  // namespace mvd::models
