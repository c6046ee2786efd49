/*
 * Loads, saves and changes the index.json of a model root, and vets the relative paths its entries
 * carry. Both loaders go through parse_index and part ways on failure: the lenient one swallows
 * it, the strict one reports it. add_to_store_index chains the strict read and the save inside the
 * process-wide lock, so an index that does not read ends the change before anything is written.
 */
#include "models/storage/store_index.hpp"

#include <algorithm>
#include <system_error>

#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexFile = "index.json";

void normalise_separators(Catalog& catalog) {
  for (auto& m : catalog.models) std::replace(m.relative_path.begin(), m.relative_path.end(), '\\', '/');
}

std::optional<Catalog> parse_index(std::string_view bytes) {
  // The decoder called next takes its text as already valid, so this check has to come first.
  if (!platform::is_valid_utf8(bytes)) return std::nullopt;
  auto read = codec::from_valid_utf8_text<Catalog>(bytes);
  if (!read) return std::nullopt;
  Catalog catalog = std::move(read).value();
  normalise_separators(catalog);
  return catalog;
}

}  // namespace

Catalog load_store_index(const fs::path& root) {
  auto file = platform::read_regular_file(root / kIndexFile);
  if (!file) return {};
  auto catalog = parse_index(file->bytes);
  return catalog ? std::move(*catalog) : Catalog{};
}

Result<Catalog> load_store_index_checked(const fs::path& root) {
  const fs::path path = root / kIndexFile;
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  // Tested before ec, because a missing file sets ec as well; the other order would turn a new
  // root into a read error.
  if (type == fs::file_type::not_found) return Catalog{};
  // There but not readable (no right to read it, a folder in its place):
  // said with its cause and its place, never taken for an empty library.
  if (ec) return fail(std::string(kStoreIndexUnreadable) + " " + unreadable_store_text(kStoreIndexKind, path, ec.message()));
  auto file = platform::read_regular_file(path);
  if (!file) return fail(std::string(kStoreIndexUnreadable) + " " + unreadable_store_text(kStoreIndexKind, path, file.message()));
  auto catalog = parse_index(file->bytes);
  if (!catalog) return fail(std::string(kStoreIndexInvalid));
  return std::move(*catalog);
}

std::string store_index_to_json(const Catalog& catalog) { return codec::to_pretty(catalog); }

Result<void> save_store_index(const fs::path& root, const Catalog& catalog) {
  std::error_code ec;
  platform::make_private_folders(root, ec);
  if (ec || !json_write_atomic(root / kIndexFile, store_index_to_json(catalog)).ok())
    return fail(i18n_translate("hf.failed"));
  return {};
}

Result<void> add_to_store_index(const fs::path& root, const StoredModel& entry) {
  return with_store_index(root, [&](const fs::path& r) -> Result<void> {
    Catalog catalog = TRY(load_store_index_checked(r));
    // Erasing before appending leaves one entry for the added id, and an entry added again moves
    // to the end of the list.
    std::erase_if(catalog.models, [&](const StoredModel& m) { return m.id == entry.id; });
    catalog.models.push_back(entry);
    return save_store_index(r, catalog);
  });
}

std::recursive_mutex& store_index_lock() {
  // Never freed, so the lock still works for code that runs while the process exits.
  static auto* lock = new std::recursive_mutex();
  return *lock;
}

std::optional<fs::path> entry_relative_path(std::string_view text) {
  std::string path(text);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
    // "a\b.gguf" passes as "a/b.gguf"; "a//b" and "a/" fail on an empty segment, "a/../b" on "..".
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fs::path(path);
}

}  // namespace mvd::models
