#include "agent/changes/patch_arguments.hpp"


#include "agent/changes/patch_candidate.hpp"
#include "platform/ascii_text.hpp"
#include "platform/saturating.hpp"
#include "platform/utf8.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::size_t kDescriptionLimit = 700;

// Absent, not a string, or nothing but white space.
bool blank_member(const json::Value& edit, std::string_view key) {
  const std::string* s = edit.get_string(key);
  return s == nullptr || is_blank(*s);
}

std::string_view string_member(const json::Value& edit, std::string_view key) {
  const std::string* s = edit.get_string(key);
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

bool non_empty_array(const json::Value* v) { return v != nullptr && v->is_array() && !v->as_array().empty(); }

bool has_unknown_key(const json::Object& edit) {
  static constexpr std::string_view kKnown[] = {"path", "operation", "rationale", "content", "replacements",
                                                "destination"};
  for (const json::Member& m : edit) {
    bool known = false;
    for (std::string_view k : kKnown) known = known || m.key == k;
    if (!known) return true;
  }
  return false;
}

// What the edit's operation requires besides path and rationale.
bool meets_operation_requirement(const json::Value& edit, std::string_view op) {
  if (op == "create") {
    const std::string* content = edit.get_string("content");
    return content != nullptr && !content->empty();
  }
  if (op == "modify") return non_empty_array(edit.get("replacements")) || edit.get("content") != nullptr;
  if (op == "rename" || op == "move") return !blank_member(edit, "destination");
  return op == "delete";
}

bool edit_is_admissible(const json::Value& edit) {
  if (!edit.is_object() || blank_member(edit, "path") || blank_member(edit, "rationale")) return false;
  if (blank_member(edit, "operation")) return false;
  return meets_operation_requirement(edit, canonical_patch_operation(string_member(edit, "operation")));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string canonical_patch_operation(std::string_view written) {
  std::string op = platform::ascii_lower(trim_unicode_space(written));
  if (op == "add" || op == "new") return "create";
  if (op == "update" || op == "write" || op == "replace" || op == "overwrite") return "modify";
  return op;
}

bool is_patch_operation(std::string_view op) {
  return op == "create" || op == "modify" || op == "delete" || op == "rename" || op == "move";
}

std::string patch_rejection_text(const std::vector<std::string>& problems) {
  std::string out(kPatchRejectedPrefix);
  for (const std::string& p : problems) {
    out += "\n- ";
    out += p;
  }
  out += "\n- allowed operations: create, modify, delete, move, rename\n- no files were changed";
  return out;
}

std::string check_patch_arguments_schema(const json::Value& arguments) {
  const json::Value* edits = arguments.is_object() ? arguments.get("edits") : nullptr;
  if (edits == nullptr || !edits->is_array()) return patch_rejection_text({"expected field: edits"});
  std::vector<std::string> problems;
  if (edits->as_array().empty()) problems.emplace_back("edits is empty");
  std::size_t n = 0;
  for (const json::Value& edit : edits->as_array()) {
    const std::string prefix = "edit " + std::to_string(++n) + " ";
    if (!edit.is_object()) {
      problems.push_back(prefix + "is not an object");
      continue;
    }
    if (has_unknown_key(edit.as_object())) problems.push_back(prefix + "has an unknown field");
    if (blank_member(edit, "path")) problems.push_back(prefix + "missing path");
    std::string op;
    if (blank_member(edit, "operation")) {
      problems.push_back(prefix + "missing operation");
    } else {
      op = canonical_patch_operation(string_member(edit, "operation"));
      if (!is_patch_operation(op)) problems.push_back(prefix + "invalid operation");
    }
    if (blank_member(edit, "rationale")) problems.push_back(prefix + "missing rationale");
    if (op == "create" && !meets_operation_requirement(edit, op)) problems.push_back(prefix + "missing content");
    if (op == "modify" && !meets_operation_requirement(edit, op)) problems.push_back(prefix + "missing replacements");
    if ((op == "rename" || op == "move") && !meets_operation_requirement(edit, op))
      problems.push_back(prefix + "missing destination");
  }
  if (problems.empty()) problems.emplace_back("canonical schema mismatch");
  return patch_rejection_text(problems);
}

std::string describe_patch_arguments(const json::Value& arguments) {
  std::vector<std::string> parts;
  parts.push_back("keys=" + (arguments.is_object() ? join(json_object_keys(arguments.as_object()), ",")
                                                   : std::string("not-object")));
  const json::Value* edits = arguments.is_object() ? arguments.get("edits") : nullptr;
  if (edits == nullptr || !edits->is_array()) {
    parts.emplace_back("edits=missing");
  } else {
    parts.push_back("edits=" + std::to_string(edits->as_array().size()));
    std::size_t i = 0;
    for (const json::Value& edit : edits->as_array()) {
      std::string part = "edit" + std::to_string(i++) + " keys=";
      part += edit.is_object() ? join(json_object_keys(edit.as_object()), "+") : std::string("not-object");
      part += " path=";
      part += string_member(edit, "path");
      part += " operation=";
      part += string_member(edit, "operation");
      part += " rationale_len=" + std::to_string(trim_unicode_space(string_member(edit, "rationale")).size());
      const json::Value* content = edit.get("content");
      part += " content=";
      part += content == nullptr     ? std::string("missing")
              : !content->is_string() ? std::string("non-string")
                                      : "string:" + std::to_string(content->as_string().size());
      const json::Value* replacements = edit.get("replacements");
      part += " replacements=" +
              std::to_string(replacements != nullptr && replacements->is_array() ? replacements->as_array().size() : 0);
      part += " destination_len=" + std::to_string(string_member(edit, "destination").size());
      parts.push_back(std::move(part));
    }
  }
  std::string text = join(parts, "; ");
  if (text.size() > kDescriptionLimit) {
    text.resize(platform::utf8_cut(text, kDescriptionLimit));
    text += "\u2026";
  }
  return text;
}

std::string lexical_patch_path(std::string_view path) {
  const std::string_view trimmed = trim_unicode_space(path);
  std::string out;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view part = trimmed.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

json::Value merge_patch_edits(const json::Value& previous, const json::Value& next) {
  struct Keyed {
    std::string key;
    std::string operation;
  };
  const auto keyed = [](const json::Value& edit) {
    return Keyed{lexical_patch_path(string_member(edit, "path")),
                 canonical_patch_operation(string_member(edit, "operation"))};
  };
  json::Array merged;
  std::vector<Keyed> keys;
  if (const json::Value* edits = previous.get("edits"); edits != nullptr && edits->is_array()) {
    merged = edits->as_array();
    for (const json::Value& e : merged) keys.push_back(keyed(e));
  }
  if (const json::Value* edits = next.get("edits"); edits != nullptr && edits->is_array()) {
    for (const json::Value& e : edits->as_array()) {
      Keyed k = keyed(e);
      std::size_t found = keys.size();
      if (!k.key.empty()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i].key == k.key) {
            found = i;
            break;
          }
        }
      }
      if (found < keys.size() && keys[found].operation == k.operation) {
        merged[found] = e;
      } else {
        merged.push_back(e);
        keys.push_back(std::move(k));
      }
    }
  }
  json::Object out;
  out.set("edits", json::Value(std::move(merged)));
  return json::Value(std::move(out));
}

std::optional<std::string> admit_patch_arguments(const json::Value& arguments) {
  const json::Value* edits = arguments.is_object() ? arguments.get("edits") : nullptr;
  bool admissible = non_empty_array(edits);
  if (admissible)
    for (const json::Value& e : edits->as_array()) admissible = admissible && edit_is_admissible(e);
  if (!admissible) return check_patch_arguments_schema(arguments);
  if (edits->as_array().size() > kMaxPatchEdits) return std::string(kPatchFileCountText);
  return std::nullopt;
}

std::uint64_t patch_edit_size(const json::Value& edit) {
  std::uint64_t size = 0;
  if (const std::string* content = edit.get_string("content")) size = content->size();
  const json::Value* replacements = edit.get("replacements");
  if (replacements == nullptr || !replacements->is_array()) return size;
  for (const json::Value& r : replacements->as_array()) {
    if (const std::string* old_text = r.get_string("old_text")) size = platform::add_saturating(size, old_text->size());
    if (const std::string* new_text = r.get_string("new_text")) size = platform::add_saturating(size, new_text->size());
  }
  return size;
}

std::optional<std::string> PatchAdmission::admit_edit(std::string file, std::string_view operation,
                                                      std::uint64_t size) {
  for (const Entry& e : seen_) {
    if (e.file == file)
      return std::string(e.operation == operation ? kConflictingEditsText : kConflictingOperationText);
  }
  seen_.push_back({std::move(file), std::string(operation)});
  total_ = platform::add_saturating(total_, size);
  if (total_ > kMaxPatchBytes) return std::string(kPatchSizeText);
  return std::nullopt;
}

std::optional<std::string> PatchAdmission::admit_destination(std::string destination, std::string_view operation) {
  for (const Entry& e : seen_)
    if (e.file == destination) return std::string(kConflictingEditsText);
  seen_.push_back({std::move(destination), std::string(operation)});
  return std::nullopt;
}

}  // namespace mvd
