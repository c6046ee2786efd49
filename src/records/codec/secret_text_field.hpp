// The reader of a secret held in a record (a password typed into a form): a
// JSON string read straight into wiping storage. There is deliberately no
// writer, so a record that holds a secret cannot be written back as JSON.
#pragma once

#include <string>

#include "platform/secret_text.hpp"
#include "records/codec/codec.hpp"

namespace mvd::codec {

template <>
struct Codec<platform::SecretText> {
  static Status read(Source& s, platform::SecretText& out) {
    std::string text;
    Status status = s.read_string(text);
    if (!status) out = platform::SecretText(text);
    platform::secure_wipe(text.data(), text.capacity());
    return status;
  }
};

}  // namespace mvd::codec
