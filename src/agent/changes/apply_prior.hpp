// The exact prior bytes of applied files that the change set's text field
// cannot carry: a file whose bytes were not UTF-8, and every deleted file
// (with its mode); and the folders an application made for a file, which
// the set does not name either. "apply-prior/<request stem>.json" in the
// data folder (0600, replaced atomically) keeps them by request, cycle and
// path, so that undo writes back the very bytes the application replaced
// and removes only folders that were not there before it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct AppliedPrior {
  std::uint32_t cycle = 0;
  std::string path;  // the file change's relative_path
  std::string bytes_base64;
  std::uint32_t mode = 0;

  friend bool operator==(const AppliedPrior&, const AppliedPrior&) = default;
  static constexpr auto json_fields() {
    using P = AppliedPrior;
    return codec::record<P>("AppliedPrior", codec::field("cycle", &P::cycle), codec::field("path", &P::path),
                            codec::field("bytes_base64", &P::bytes_base64), codec::field("mode", &P::mode));
  }
};

// The folders made for one file (its target, or a rename's destination),
// outermost first, relative to the workspace.
struct AppliedFolders {
  std::uint32_t cycle = 0;
  std::string path;  // the file change's relative_path
  std::vector<std::string> folders;

  friend bool operator==(const AppliedFolders&, const AppliedFolders&) = default;
  static constexpr auto json_fields() {
    using A = AppliedFolders;
    return codec::record<A>("AppliedFolders", codec::field("cycle", &A::cycle), codec::field("path", &A::path),
                            codec::field("folders", &A::folders));
  }
};

struct AppliedPriorFile {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::vector<AppliedPrior> entries;
  std::vector<AppliedFolders> made_folders;

  static constexpr auto json_fields() {
    using F = AppliedPriorFile;
    return codec::record<F>("AppliedPriorFile", codec::field("schema_version", &F::schema_version),
                            codec::field("request_id", &F::request_id), codec::field("entries", &F::entries),
                            codec::defaulted("made_folders", &F::made_folders));
  }
};

struct PriorBytes {
  std::string bytes;
  mode_t mode = 0;
};

// Adds the entries of one cycle (replacing those of the same cycle and path).
Result<void> save_applied_priors(std::string_view request_id, std::vector<AppliedPrior> entries,
                                 std::vector<AppliedFolders> folders);

// What is kept of one file's application, read at once.
struct AppliedKept {
  std::optional<PriorBytes> prior;
  // The folders it made for the file; none when none was made or none is
  // known (a set applied before they were kept).
  std::vector<std::string> made_folders;
};
AppliedKept find_applied(std::string_view request_id, std::uint32_t cycle, std::string_view path);

}  // namespace mvd
