// A received model file is trusted only after its checks, and lands in the
// store in one fixed place: the install-relative path of a repository and
// file, the reuse of an installed copy, the digest of a file's first bytes,
// the check of a received ".part" file and its move into place (a rename
// beneath the store root that never follows a link, or a flushed copy when
// the part lies on another file system).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/storage/store_index.hpp"
#include "platform/atomic_file.hpp"
#include "platform/result.hpp"
#include "records/sha256.hpp"

namespace mvd::models {

// The repository's "/"-separated segments, then the file's, as path
// components; each 1 to 96 bytes of ASCII letters, digits, "-", "." and
// "_", not beginning or ending with "." and without "..". Else hf.invalid.
Result<std::filesystem::path> store_relative_path(std::string_view repository, std::string_view file);

// Every "\" made "/".
std::string to_slash_path(std::string_view text);

// The index entry of a downloaded file.
StoredModel downloaded_entry(std::string_view repository, std::string_view file,
                             const std::filesystem::path& relative, std::uint64_t bytes,
                             const std::optional<std::string>& sha256);

// The entry of a usable installed copy at `target` (a regular file, not
// empty, of the total's size when known, with a GGUF header, whose bytes
// hash to the expected digest); nothing when there is none, and always
// nothing without an expected digest. A mismatch is hf.fail.hash (the file
// is left alone), an unreadable copy hf.failed.
Result<std::optional<StoredModel>> existing_store_file(const std::filesystem::path& target, std::string_view repository,
                                                       std::string_view file, const std::filesystem::path& relative,
                                                       std::optional<std::uint64_t> total,
                                                       const std::optional<std::string>& expected_digest);

// A running digest of at most the first `count` bytes of a regular file,
// left open for the bytes that follow; hf.failed when it cannot be read.
Result<Sha256> hash_file_prefix(const std::filesystem::path& path, std::uint64_t count);

// The checks of a received file, first failure wins: size (received bytes,
// not empty, equal to the total when known), four readable bytes, the GGUF
// header, and the streamed digest against the expected one when given.
Result<void> verify_download(const std::filesystem::path& path, std::uint64_t size, std::optional<std::uint64_t> total,
                             std::string_view digest, const std::optional<std::string>& expected_digest);

// Where a verified file goes: the store root and the install-relative path.
// Every folder below the root is made and entered without following a link.
struct StoreTarget {
  std::filesystem::path root;
  std::filesystem::path relative;
  std::filesystem::path path() const { return root / relative; }
};

// Seams for the tests: the rename of the source into its folder (returns 0
// or sets errno like renameat), and a look at the copy before it is checked.
struct InstallSeams {
  std::function<int(const char* source, int folder, const char* name)> rename_into;
  std::function<void(int copy_fd)> after_copy;
};

// The folder that receives the target, each folder below the root made
// and entered by itself, never through a link (a link there is refused, and
// nothing is made beyond it); hf.fail.install when it cannot be.
Result<platform::FileHandle> open_target_folder(const StoreTarget& target);

// Moves a file at the target that is not to be kept in place aside to
// "<name>.replaced" ("<name>.replaced-2" and on when taken), in its own
// folder, never over another file; the new name, or nothing when no file
// was there. A failure leaves the file where it was.
Result<std::optional<std::string>> move_target_aside(const StoreTarget& target);

// Renames the source into place (replacing a former file in one step);
// other rename errors are tried six times, 200 ms apart, before the copy
// fallback; a move to another file system goes to install_by_copy at once.
Result<void> install_part(const std::filesystem::path& source, const StoreTarget& target,
                          const InstallSeams* seams = nullptr);

// Copies the source to "<target>.copy" (created afresh, never through a
// link), checks its size, flushes it, renames it over the target, flushes
// the folder, then deletes the source.
Result<void> install_by_copy(const std::filesystem::path& source, const StoreTarget& target,
                             const InstallSeams* seams = nullptr);

}  // namespace mvd::models
