// A real workspace folder for the read-proof tests, with a second folder
// outside it, and the traces a tool loop would have recorded.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>

#include "agent/changes/read_proof.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

class Workspace {
 public:
  std::string root() const { return root_.path().string(); }
  std::string outside() const { return outside_.path().string(); }

  void file(const std::string& relative, const std::string& content = "x\n") const {
    write_file(root_.path() / relative, content);
  }
  void outside_file(const std::string& relative, const std::string& content) const {
    write_file(outside_.path() / relative, content);
  }
  void dir(const std::string& relative) const { std::filesystem::create_directories(root_.path() / relative); }
  void link(const std::string& relative, const std::string& target) const {
    std::filesystem::create_directories((root_.path() / relative).parent_path());
    if (::symlink(target.c_str(), (root_.path() / relative).c_str()) != 0) throw std::runtime_error("symlink failed");
  }
  void fifo(const std::string& relative) const {
    std::filesystem::create_directories((root_.path() / relative).parent_path());
    if (::mkfifo((root_.path() / relative).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  void remove(const std::string& relative) const { std::filesystem::remove(root_.path() / relative); }
  std::string digest(const std::string& relative) const {
    return sha256_of_file(WorkspaceFilePath{root(), relative}).value_or("");
  }

 private:
  TempDir root_;
  TempDir outside_;
};

inline std::string path_arguments(const std::string& path) {
  json::Object o;
  o.set("path", json::Value(path));
  return json::to_compact(json::Value(std::move(o)));
}

// A successful read as the tool loop records it: the read note, then the
// text the model was shown.
inline ToolTrace read_trace(const std::string& path, const std::string& note, const std::string& shown = "",
                            const std::string& tool = "read_file", const std::string& status = "ok") {
  ToolTrace t;
  t.tool = tool;
  t.arguments = path_arguments(path);
  t.status = status;
  t.request_id = "req-1";
  t.task_id = "task-1";
  t.note = note;
  t.excerpt = shown;
  return t;
}

// A read of the file as it is now, with the note the loop would give it.
inline ToolTrace read_now(const Workspace& ws, const std::string& path, const std::string& shown = "",
                          const std::string& tool = "read_file") {
  std::string note = read_digest_label(true, "", WorkspaceFilePath{ws.root(), path}) + ";coverage=full";
  return read_trace(path, note, shown, tool);
}

}  // namespace mvd::test

namespace mvd {
// Readable failure messages for the lookup's entries.
inline void PrintTo(const FileReference& r, std::ostream* os) {
  const char* kind = r.kind == FileReference::Kind::Found ? "Found" : r.kind == FileReference::Kind::Missing ? "Missing" : "Outside";
  *os << kind << "(" << r.path << ")";
}
}  // namespace mvd
