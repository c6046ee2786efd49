/*
 * Loads and saves the project list as one JSON file, with the same rules checked in both
 * directions. A save first validates the list it was given, then runs a full load of the file in
 * place, and only then serializes and writes. So a file that cannot be read, parsed or validated
 * blocks the save. Errors come back as ready sentences, and the load and write paths add the
 * file's kind and path to theirs.
 */
#include "workspace/projects/workspace_projects.hpp"

#include <bit>
#include <functional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/save_failure.hpp"
#include "platform/atomic_file.hpp"
#include "records/unicode_space.hpp"

namespace mvd::workspace {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoDataFolder = "Dossier de données indisponible.";
constexpr std::string_view kUnreadable = "Lecture des projets impossible.";
constexpr std::string_view kNotParsed = "Projets illisibles. Le fichier existant est conservé.";
constexpr std::string_view kUnsupported = "Format des projets non pris en charge.";
constexpr std::string_view kInvalidProject = "Projet invalide. Les données existantes sont conservées.";
constexpr std::string_view kChatTwice = "Une discussion ne peut appartenir qu’à un projet.";
constexpr std::string_view kNotWritten = "Enregistrement impossible.";
constexpr StateFileKind kProjectsKind{"les projets", "Le fichier des projets"};

// The slot lives in a function so that it is built on first use; an empty function in it selects
// json_write_atomic.
ProjectsWriter& writer_slot() {
  static ProjectsWriter writer;
  return writer;
}

// The chat ids met so far in one check: up to 200,000 of them, so an open-
// addressing table of views into the list, sized once, with no allocation
// per id.
class SeenTexts {
 public:
  // At least twice as many slots as texts, so a probe always meets a free slot and ends. Three ids
  // give bit_ceil(8) = 8 slots and mask 7; none gives 2 slots.
  explicit SeenTexts(std::size_t most) : slots_(std::bit_ceil(most * 2 + 2)), mask_(slots_.size() - 1) {}
  // False when the text was already met.
  bool insert(std::string_view text) {
    // Linear probing: the mask wraps the index, so after slot 7 of 8 comes slot 0.
    for (std::size_t at = std::hash<std::string_view>{}(text) & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.data == nullptr) {
        slot = {text.data(), text.size()};
        return true;
      }
      if (std::string_view(slot.data, slot.size) == text) return false;
    }
  }

 private:
  struct Slot {
    const char* data = nullptr;
    std::size_t size = 0;
  };
  std::vector<Slot> slots_;
  std::size_t mask_;
};

// An empty text fails, so this suits required fields only; notes, which may be empty, are checked
// by size alone.
bool within(std::string_view text, std::size_t longest) { return !text.empty() && text.size() <= longest; }

bool project_fields_hold(const Project& p) {
  if (is_blank(p.name) || p.name.size() > kLongestProjectName) return false;
  if (!within(p.workspace, kLongestProjectWorkspace)) return false;
  if (p.notes.size() > kLongestProjectNotes) return false;
  return p.chats.size() <= kMostProjectChats;
}

Result<fs::path> projects_path() {
  auto path = app_data_path(kProjectsFile);
  if (!path) return Error(std::string(kNoDataFolder));
  return std::move(*path);
}

}  // namespace

// Both sets hold views into `store`, which must stay unchanged during the check. Ids must be
// unique across projects, and a chat id across all of them, not just within its own project.
std::optional<std::string> validate_projects(const Projects& store) {
  if (store.schema_version != 1 || store.projects.size() > kMostProjects) return std::string(kUnsupported);
  std::unordered_set<std::string_view> project_ids;
  std::size_t chats = 0;
  // Counted beforehand because SeenTexts never grows.
  for (const Project& p : store.projects) chats += p.chats.size();
  SeenTexts chat_ids(chats);
  for (const Project& p : store.projects) {
    if (!within(p.id, kLongestProjectId) || !project_ids.insert(p.id).second) return std::string(kInvalidProject);
    if (!project_fields_hold(p)) return std::string(kInvalidProject);
    for (const std::string& chat : p.chats)
      if (!within(chat, kLongestChatId) || !chat_ids.insert(chat)) return std::string(kChatTwice);
  }
  return std::nullopt;
}

Result<Projects> workspace_projects_load() {
  const fs::path path = TRY(projects_path());
  std::error_code ec;
  // Looks at the link itself, so a dangling link is not mistaken for a missing file. The not_found
  // test precedes the `ec` test because a missing file may set `ec` too.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return Projects{};
  if (ec) return Error(quoted_failure_text(kUnreadable, Error(ec.message()), kProjectsKind, path, true));
  // A link in the file's place is not followed (nor replaced by a save).
  Result<platform::ReadFile> file = platform::read_regular_file_no_link(path);
  if (!file) return Error(quoted_failure_text(kUnreadable, file.error(), kProjectsKind, path, true));
  Result<Projects> parsed = codec::from_text<Projects>(file->bytes);
  if (!parsed) return Error(damaged_file_text(kNotParsed, kProjectsKind, path));
  if (auto refused = validate_projects(*parsed)) return Error(damaged_file_text(*refused, kProjectsKind, path));
  return std::move(parsed).value();
}

Result<void> workspace_projects_save(const Projects& store) {
  if (auto refused = validate_projects(store)) return Error(std::move(*refused));
  // A file that is there but does not read and validate is never replaced.
  TRY(workspace_projects_load());
  const fs::path path = TRY(projects_path());
  std::string bytes;
  try {
    // Anything thrown while serializing becomes an error here, before the file is touched.
    bytes = codec::to_pretty(store);
  } catch (...) {
    return Error(std::string(kNotWritten));
  }
  const ProjectsWriter& writer = writer_slot();
  auto written = writer ? writer(path, bytes) : json_write_atomic(path, bytes);
  if (!written) return save_failure(written.error(), kProjectsKind, path);
  return written;
}

void set_projects_writer(ProjectsWriter writer) { writer_slot() = std::move(writer); }

}  // namespace mvd::workspace
