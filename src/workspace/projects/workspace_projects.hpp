// The user's workspace projects: a folder, the chats filed under it and free
// notes, kept in "workspace-projects.json" in the data folder. The page holds
// the list and sends it back whole; this module owns the format, the limits
// and the refusal to replace a file that does not read and validate. Nothing
// is kept in memory between calls: the file is the only copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::workspace {

struct Project {
  std::string id;
  std::string name;
  std::string workspace;
  std::vector<std::string> chats;
  std::string notes;

  friend bool operator==(const Project&, const Project&) = default;

  static constexpr auto json_fields() {
    return codec::record<Project>("Project", codec::field("id", &Project::id), codec::field("name", &Project::name),
                                  codec::field("workspace", &Project::workspace),
                                  codec::field("chats", &Project::chats), codec::defaulted("notes", &Project::notes));
  }
};

struct Projects {
  std::uint32_t schema_version = 1;
  std::vector<Project> projects;

  friend bool operator==(const Projects&, const Projects&) = default;

  static constexpr auto json_fields() {
    return codec::record<Projects>("Projects", codec::field("schema_version", &Projects::schema_version),
                                   codec::field("projects", &Projects::projects));
  }
};

inline constexpr std::string_view kProjectsFile = "workspace-projects.json";
inline constexpr std::size_t kMostProjects = 100;
inline constexpr std::size_t kLongestProjectId = 100;
inline constexpr std::size_t kLongestProjectName = 200;
inline constexpr std::size_t kLongestProjectWorkspace = 4096;
inline constexpr std::size_t kLongestProjectNotes = 16000;
inline constexpr std::size_t kMostProjectChats = 2000;
inline constexpr std::size_t kLongestChatId = 200;

// Nothing, or the sentence of the first rule the value breaks (lengths in
// UTF-8 bytes; a chat id may stand once in the whole list).
std::optional<std::string> validate_projects(const Projects& store);

// The stored list; the empty list when there is no file (nothing is made).
Result<Projects> workspace_projects_load();

// Checks `store`, then checks the file it is about to replace the same way
// as a load, then replaces it in one move. Any failure leaves the file as it
// was.
Result<void> workspace_projects_save(const Projects& store);

// The file's writer, replaceable by tests to stand for a failing file
// system; an empty function restores the atomic writer.
using ProjectsWriter = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;
void set_projects_writer(ProjectsWriter writer);

}  // namespace mvd::workspace
