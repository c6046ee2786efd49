// The records the workspace tools answer with, declared once for their JSON
// form: the outcome of one tool call (WorkspaceToolResult, with its search
// hits), and the bounded picture of a workspace (WorkspaceOverview, with its
// manifest excerpts). Fields are written in declared order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd::workspace {

// One search hit: the file, its line (from 1) and the snippet around the hit.
struct TextMatch {
  std::string path;
  std::uint64_t line = 0;
  std::string text;

  friend bool operator==(const TextMatch&, const TextMatch&) = default;

  static constexpr auto json_fields() {
    return codec::record<TextMatch>("TextMatch", codec::field("path", &TextMatch::path),
                                    codec::field("line", &TextMatch::line), codec::field("text", &TextMatch::text));
  }
};

struct WorkspaceToolResult {
  std::string tool;
  bool ok = false;
  bool executed = false;
  bool mutated = false;
  std::string reason;
  std::vector<std::string> files;
  std::string text;
  std::vector<TextMatch> matches;
  bool truncated = false;

  static constexpr auto json_fields() {
    using R = WorkspaceToolResult;
    return codec::record<R>("WorkspaceToolResult", codec::field("tool", &R::tool), codec::field("ok", &R::ok),
                            codec::field("executed", &R::executed), codec::field("mutated", &R::mutated),
                            codec::field("reason", &R::reason), codec::field("files", &R::files),
                            codec::field("text", &R::text), codec::field("matches", &R::matches),
                            codec::field("truncated", &R::truncated));
  }
};

// A project manifest's first 8,192 bytes, decoded with replacement.
struct ManifestExcerpt {
  std::string path;
  std::string content;
  bool truncated = false;

  static constexpr auto json_fields() {
    return codec::record<ManifestExcerpt>("ManifestExcerpt", codec::field("path", &ManifestExcerpt::path),
                                          codec::field("content", &ManifestExcerpt::content),
                                          codec::field("truncated", &ManifestExcerpt::truncated));
  }
};

struct WorkspaceOverview {
  std::string root;
  std::vector<std::string> files;
  std::vector<ManifestExcerpt> manifests;
  bool truncated = false;

  static constexpr auto json_fields() {
    using R = WorkspaceOverview;
    return codec::record<R>("WorkspaceOverview", codec::field("root", &R::root), codec::field("files", &R::files),
                            codec::field("manifests", &R::manifests), codec::field("truncated", &R::truncated));
  }
};

// The compact JSON text of each record.
std::string workspace_tool_result_to_json(const WorkspaceToolResult& result);
std::string workspace_overview_to_json(const WorkspaceOverview& overview);

// A refused tool call as the agent's tool runner reports it: the tool's
// name, the error text as reason, everything else empty or false.
WorkspaceToolResult failed_tool_result(std::string tool, std::string reason);

}  // namespace mvd::workspace
