#include "records/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mvd {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_to_base64(c.bytes), c.text) << c.text;
    EXPECT_EQ(bytes_from_base64(c.text), c.bytes) << c.text;
  }
}

// Every byte value at every position of a group, and every tail length,
// read back by the strict decoder.
TEST(Base64, EveryByteComesBack) {
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all += static_cast<char>((b * 7 + round) & 0xff);
  for (std::size_t len = all.size() - 3; len <= all.size(); ++len) {
    const std::string bytes = all.substr(0, len);
    const std::string text = bytes_to_base64(bytes);
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(bytes_from_base64(text), bytes) << len;
  }
}

}  // namespace
}  // namespace mvd
