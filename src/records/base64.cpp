/*
 * Encodes with a table loop and decodes through libsodium, both using the standard padded
 * alphabet, so each function reads what the other writes.
 */
#include "records/base64.hpp"

#include <sodium.h>

#include <cstdint>

namespace mvd {

std::string bytes_to_base64(std::string_view bytes) {
  // By table: the contents journalled are whole files, and libsodium's
  // constant-time encoder, meant for secrets, is many times slower.
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Filled with '=' up front, so the tail only overwrites digits and the padding is already there.
  // Four bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((n + 2) / 3 * 4, '=');
  std::size_t i = 0, o = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    out[o++] = kDigits[v >> 18];
    out[o++] = kDigits[(v >> 12) & 63];
    out[o++] = kDigits[(v >> 6) & 63];
    out[o++] = kDigits[v & 63];
  }
  if (const std::size_t rest = n - i; rest != 0) {
    // The single byte "M" (77) yields digits 19 and 16, so "TQ==".
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
    out[o++] = kDigits[v >> 18];
    out[o++] = kDigits[(v >> 12) & 63];
    if (rest == 2) out[o] = kDigits[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> bytes_from_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // No characters are ignored and no end pointer is given, so a line break or trailing text fails
  // the whole decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace mvd
