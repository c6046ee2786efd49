/*
 * Stores which projector file goes with which model file, and looks the pairing up again. Both
 * directions share check_projector_file, so a projector that was valid when it was bound is judged
 * anew at each lookup. An association reads the whole catalog, changes it in memory and writes it
 * back under companions_lock(), while a lookup reads without that lock and relies on the file
 * being replaced atomically.
 */
#include "models/storage/projector_bindings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "records/unicode_space.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

Error refused() { return fail(i18n_translate("hf.invalid")); }
Error failed() { return fail(i18n_translate("hf.failed")); }

bool has_gguf_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".gguf" is refused, "a.gguf" accepted.
  if (dot == std::string::npos || dot == 0) return false;
  return platform::ascii_iequal(std::string_view(name).substr(dot + 1), "gguf");
}

bool starts_with_gguf_magic(int fd) {
  char magic[4];
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until four are in; a file that ends
  // sooner is refused.
  while (got < sizeof magic) {
    const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(magic, 4) == "GGUF";
}

struct LexicalPath {
  bool absolute = false;
  // Views into the text given to lexical(), which must outlive this value.
  std::vector<std::string_view> segments;
  bool operator==(const LexicalPath&) const = default;
};

LexicalPath lexical(std::string_view text) {
  LexicalPath p;
  p.absolute = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  // Runs once more when start equals the size, which only yields an empty segment. "/m//./a/"
  // becomes absolute with segments "m" and "a"; ".." is kept as an ordinary segment, so
  // "/m/x/../a" differs from "/m/a".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = text.substr(start, end - start);
    if (!segment.empty() && segment != ".") p.segments.push_back(segment);
    start = end + 1;
  }
  return p;
}

// The file's bindings: none when it is missing, an error when it exists but
// cannot be read or does not parse ("Échec", then which file and why). A
// link in its place is not followed. One reading both judges and gives them.
Result<CompanionCatalog> read_companions(const fs::path& path) {
  std::optional<CompanionCatalog> read;
  const auto accepts = [&](std::string_view text) {
    auto parsed = codec::from_text<CompanionCatalog>(text);
    if (parsed) read = std::move(parsed).value();
    return read.has_value();
  };
  if (auto trouble = state_file_notice_if(path, kCompanionsKind, accepts, DamagedFileFate::KeptAndRefused))
    return fail(after_quoted(kCompanionsKind.failed, std::move(*trouble)));
  return read ? std::move(*read) : CompanionCatalog{};
}

}  // namespace

std::optional<fs::path> model_companions_file_path() { return override_path(env::model_companions_file); }

Result<fs::path> check_projector_file(std::string_view text) {
  const std::string path(trim_unicode_space(text));
  if (path.empty() || path.find('\0') != std::string::npos) return refused();
  platform::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return refused();
  struct stat st {};
  // Type and first bytes are checked on the open descriptor, so both concern the same file even if
  // the path is replaced meanwhile. The extension is that of the path given, not of a link's
  // target.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refused();
  if (!has_gguf_extension(fs::path(path).filename().string())) return refused();
  if (!starts_with_gguf_magic(fd.get())) return refused();
  return fs::path(path);
}

bool same_path_lexically(std::string_view a, std::string_view b) { return lexical(a) == lexical(b); }

Result<void> model_projector_associate(std::string_view model_path, std::string_view projector_path) {
  const fs::path model = TRY(check_projector_file(model_path));
  const fs::path projector = TRY(check_projector_file(projector_path));
  if (same_path_lexically(model.native(), projector.native())) return refused();
  const auto file = model_companions_file_path();
  if (!file) return failed();
  // Taken before the read and kept past the write: with the lock around the write alone, two
  // associations could start from the same catalog and the later write would drop the other's
  // binding.
  std::lock_guard lock(companions_lock());
  CompanionCatalog catalog = TRY(read_companions(*file));
  // Matching is byte for byte, unlike the lexical comparison above: "/m/a.gguf" and "/m//a.gguf"
  // each keep their own binding.
  std::erase_if(catalog.projectors, [&](const ProjectorBinding& b) { return b.model_path == model.native(); });
  catalog.projectors.push_back({model.native(), projector.native()});
  // "Échec", then what could not be saved and why, in French.
  if (auto written = json_write_atomic(*file, codec::to_pretty(catalog)); !written)
    return fail(after_quoted(kCompanionsKind.failed, save_failure_text(written.error(), kCompanionsKind.saved, {}, *file)));
  return {};
}

std::optional<std::string> projector_for_model(std::string_view model_file) {
  const auto file = model_companions_file_path();
  if (!file) return std::nullopt;
  auto catalog = read_companions(*file);
  if (!catalog) return std::nullopt;
  for (const auto& binding : catalog->projectors) {
    if (binding.model_path != model_file) continue;
    auto projector = check_projector_file(binding.projector_path);
    // The first matching binding settles the answer; when its projector no longer passes, later
    // entries are not tried.
    if (!projector) return std::nullopt;
    return projector->native();
  }
  return std::nullopt;
}

std::mutex& companions_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

}  // namespace mvd::models
