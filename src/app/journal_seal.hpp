// The seal of the program's journals: an HMAC-SHA-256 of a journal's text
// under the data folder's own journal key ("apply-journal/seal.key", 32
// random bytes, 0600, made on first use and linked into place whole), so
// that the start acts only on journals this data folder wrote. A journal
// someone else planted, or one edited since, does not carry a seal that
// holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace mvd {

// The key's place; none without a data folder.
std::optional<std::filesystem::path> journal_seal_key_path();

// Removes the temporaries that a making of the key cut short left beside it
// (regular files named exactly "seal.key.<pid>.tmp", whatever pid wrote
// them: an earlier run in a pid namespace had this one's), through the key's
// real folder, never a link; the paths removed. The start calls it once the
// data folder is held, so no other program makes the key meanwhile.
std::vector<std::filesystem::path> remove_seal_key_leftovers();

// What stands in the key's place, looked at through its real folder
// without following a link.
enum class SealKeyState {
  Missing,  // nothing (or no folder): a key is made at the first seal
  Good,
  Damaged,  // a file of the user's that is not a key: its size is wrong, or it does not read
  Foreign,  // a link, a folder or other entry, another user's file, or one others may read
};
SealKeyState journal_seal_key_state();
// Its state in French ("est endommagée", …), for Damaged and Foreign.
std::string seal_key_state_text(SealKeyState state);
// Why nothing can be sealed now, in French, naming the key and what to do;
// none for a missing or good key.
std::optional<std::string> seal_key_problem_text();
// Whatever stands in the key's place moved aside beside it
// ("seal-<n>.key", nothing overwritten, no link followed); the new path.
Result<std::filesystem::path> set_seal_key_aside();

class JournalSeal {
 public:
  // The data folder's key, made when `create` and there is none yet. The
  // key is read only from a regular file of the user's that no one else may
  // read, of its exact size. On failure the system's text (or why the key
  // is not the program's own), then the key's path in parentheses.
  static Result<JournalSeal> open(bool create);
  // The seal of `text`, in hexadecimal.
  std::string of(std::string_view text) const;
  // `seal` is the seal of `text` under this key (compared in constant time).
  bool holds(std::string_view text, std::string_view seal) const;

 private:
  explicit JournalSeal(std::string key) : key_(std::move(key)) {}
  std::string key_;
};


}  // namespace mvd
