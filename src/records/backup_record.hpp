// The record a manual backup describes itself with: the files it holds with
// their digests and sizes, the model files the saved GPU placements named,
// and what became of secrets. Written as the backup's manifest and returned
// by the backup commands; every member is required when it is read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

inline constexpr std::uint32_t kBackupRecordSchema = 1;

// One file copied into a backup, named as in the data folder.
struct BackupFile {
  std::string name;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;

  static constexpr auto json_fields() {
    return codec::record<BackupFile>("BackupFile", codec::field("name", &BackupFile::name),
                                     codec::field("sha256", &BackupFile::sha256),
                                     codec::field("bytes", &BackupFile::bytes));
  }
  friend bool operator==(const BackupFile&, const BackupFile&) = default;
};

// A model file that a saved placement names; model files are never copied.
struct ModelRef {
  std::string path;
  bool present = false;

  static constexpr auto json_fields() {
    return codec::record<ModelRef>("ModelRef", codec::field("path", &ModelRef::path),
                                   codec::field("present", &ModelRef::present));
  }
  friend bool operator==(const ModelRef&, const ModelRef&) = default;
};

struct BackupRecord {
  std::uint32_t schema = kBackupRecordSchema;
  std::string id;  // the creation time in Unix milliseconds, in decimal
  std::uint64_t created_at_ms = 0;
  std::string result;
  std::vector<BackupFile> files;
  std::vector<ModelRef> models;
  std::string secrets;

  static constexpr auto json_fields() {
    return codec::record<BackupRecord>(
        "BackupRecord", codec::field("schema", &BackupRecord::schema), codec::field("id", &BackupRecord::id),
        codec::field("created_at_ms", &BackupRecord::created_at_ms), codec::field("result", &BackupRecord::result),
        codec::field("files", &BackupRecord::files), codec::field("models", &BackupRecord::models),
        codec::field("secrets", &BackupRecord::secrets));
  }
  friend bool operator==(const BackupRecord&, const BackupRecord&) = default;
};

}  // namespace mvd
