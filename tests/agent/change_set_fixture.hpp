// Shared pieces of the change set tests: files on disk, change sets as the
// page sends them, and an mvd-ipc tool with its answers read as JSON.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "records/content_hash.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

namespace fs = std::filesystem;

// Replaces the previous content, and binary mode keeps the bytes exact, so a content_hash of the
// same string matches the file.
inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Separates a file that cannot be opened (nullopt) from an empty one (an empty string). Inserting
// an empty buffer sets failbit on s, but str() still answers.
inline std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Quotes and escapes the text, so callers splice the result into raw JSON without adding quotes.
inline std::string json_text(const std::string& s) { return json::to_compact(json::Value(s)); }

struct FileSpec {
  std::string path;
  std::string operation;
  std::string content;                     // proposed_content
  std::optional<std::string> before;       // the bytes the change was built on
  std::string destination;
  std::string disposition = "retained";
};

// Only the FileSpec fields vary; the counts, diff and after_hash are fixed and do not follow the
// content. An absent before gives a null before_hash, while an empty string gives the hash of
// empty content. The hash travels as a quoted decimal, not as a JSON number.
inline std::string file_json(const FileSpec& f) {
  const std::string before = f.before ? json_text(std::to_string(content_hash(*f.before))) : "null";
  return R"({"relative_path":)" + json_text(f.path) + R"(,"operation":)" + json_text(f.operation) +
         R"(,"destination":)" + json_text(f.destination) + R"(,"before_hash":)" + before +
         R"(,"after_hash":null,"additions":1,"deletions":0,"diff":"","lines":[],"disposition":)" +
         json_text(f.disposition) + R"(,"previous_content":"","proposed_content":)" + json_text(f.content) + "}";
}

inline std::string set_json(const std::string& request, const std::string& task, const std::string& workspace,
                            const std::vector<FileSpec>& files, bool closed = false) {
  std::string list;
  // The comma depends on list being empty, so two files give {..},{..} and none gives an empty
  // array.
  for (const FileSpec& f : files) list += (list.empty() ? "" : ",") + file_json(f);
  return R"({"request_id":)" + json_text(request) + R"(,"task_id":)" + json_text(task) + R"(,"workspace":)" +
         json_text(workspace) + R"(,"files":[)" + list + R"(],"closed":)" + (closed ? "true" : "false") +
         R"(,"application_eligible":false,"applied":false,"cycle":0,"guardrail_verdict":"","guardrail_note":""})";
}

// One answer: ok with its value, or the error text.
struct Answer {
  bool ok = false;
  json::Value value;
  std::string error;
  std::string line;
};

// Every failure becomes an Answer with ok false, so tests can print error without checking first.
// JSON that is not an object, such as [1], also counts as "<not json>".
inline Answer read_answer(const std::optional<std::string>& line) {
  Answer a;
  if (!line) {
    a.error = "<no answer>";
    return a;
  }
  // Kept before parsing, so the raw text survives a parse failure.
  a.line = *line;
  Result<json::Value> v = json::parse(*line);
  if (!v || !v->is_object()) {
    a.error = "<not json> " + *line;
    return a;
  }
  const json::Object& o = v->as_object();
  a.ok = o.find("ok") && o.find("ok")->as_bool();
  if (const json::Value* value = o.find("value")) a.value = *value;
  if (const json::Value* error = o.find("error"); error && error->is_string()) a.error = error->as_string();
  return a;
}

// Talks to one process with numbered requests, one line each way. Answers are not matched to their
// ids here, so after send, read its answer before the next call.
class Tool {
 public:
  explicit Tool(const std::vector<std::string>& argv) : process_(argv) {}
  bool running() const { return process_.running(); }
  Answer call(const std::string& cmd, const std::string& args, int timeout_ms = 20000) {
    return read_answer(process_.ask(request(cmd, args), timeout_ms));
  }
  int send(const std::string& cmd, const std::string& args) {
    process_.send(request(cmd, args));
    // request() has already advanced the counter: the first send uses 1, leaves 2 and returns 1.
    return next_id_ - 1;
  }
  Answer read(int timeout_ms = 20000) { return read_answer(process_.read_line(timeout_ms)); }
  LineProcess& process() { return process_; }

  Answer apply(const std::string& set, bool confirm = false) {
    return call("apply_task_change_set", R"({"changeSet":)" + set + R"(,"confirm":)" + (confirm ? "true" : "false") + "}");
  }
  // path_json is spliced in as it is, unlike action, so a path must go through json_text first and
  // a bare null is possible.
  Answer review(const std::string& action, const std::string& path_json, const std::string& set) {
    return call("review_change_set",
                R"({"action":)" + json_text(action) + R"(,"path":)" + path_json + R"(,"changeSet":)" + set + "}");
  }
  // Sets the active profile's guardrail mode.
  void set_guardrail_mode(const std::string& mode) {
    Answer active = call("profile_get_active", "{}");
    // ASSERT_TRUE needs a void function and ends only this one; the calling test goes on after a
    // failure.
    ASSERT_TRUE(active.ok) << active.error;
    // Edits a copy of the whole profile, so the other settings are sent back unchanged.
    json::Value profile = *active.value.as_object().find("profile");
    profile.as_object().find("guardrail")->as_object().set("mode", json::Value(mode));
    Answer saved = call("profile_save_active", R"({"profile":)" + json::to_compact(profile) + "}");
    ASSERT_TRUE(saved.ok) << saved.error;
  }
  std::vector<std::string> activity(const std::string& request_id) {
    std::vector<std::string> out;
    Answer a = call("task_activity", R"({"requestId":)" + json_text(request_id) + "}");
    // A failed call looks the same as a request without activity: both give an empty list.
    if (!a.ok) return out;
    for (const json::Value& e : a.value.as_array()) {
      const json::Object& o = e.as_object();
      out.push_back(o.find("kind")->as_string() + " " + o.find("detail")->as_string());
    }
    return out;
  }

 private:
  std::string request(const std::string& cmd, const std::string& args) {
    return R"({"id":)" + std::to_string(next_id_++) + R"(,"cmd":)" + json_text(cmd) + R"(,"args":)" + args + "}";
  }
  LineProcess process_;
  int next_id_ = 1;
};

// A string field of a JSON object.
inline std::string text_of(const json::Value& v, std::string_view key) {
  // v must be an object. A missing key and a value that is not a string both read as empty text.
  const json::Value* f = v.as_object().find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

// A scratch data folder and a canonical workspace that applications may write
// into, for the tests that drive change sets through mvd-ipc.
class ChangeSetWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links in the temporary path, so sets built from w and the sandbox variable
    // spell the folder the same way.
    w = fs::canonical(work.path()).string();
    // Must run before a Tool is started, since a running process does not see later changes to its
    // parent's environment.
    env.set("MVD_DATA_DIR", data.path().string()).unset("MVD_TASK_HISTORY_DIR").set("MVD_APPLY_SANDBOX", w);
  }
  // rel must be relative: with an absolute path, operator/ would drop w.
  fs::path at(const std::string& rel) const { return fs::path(w) / rel; }

  // Members are destroyed in reverse order, so env goes before the folders its variables name.
  TempDir data, work;
  ScopedEnv env;
  std::string w;
};

}  // namespace mvd::test
