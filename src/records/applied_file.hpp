// One file that an agent task's applied changes wrote, with the content hash
// (64-bit FNV-1a) of the bytes they left; a task checkpoint lists them. The
// checksum is a bare JSON integer here, never a string.
#pragma once

#include <cstdint>
#include <string>

#include "records/codec/codec.hpp"

namespace mvd {

struct AppliedFile {
  std::string path;  // workspace root joined with the change's relative path
  std::uint64_t checksum = 0;

  friend bool operator==(const AppliedFile&, const AppliedFile&) = default;

  static constexpr auto json_fields() {
    return codec::record<AppliedFile>("AppliedFile", codec::field("path", &AppliedFile::path),
                                      codec::field("checksum", &AppliedFile::checksum));
  }
};

}  // namespace mvd
