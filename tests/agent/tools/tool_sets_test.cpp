/*
 * Pins which tools a task is offered and which calls are refused, by mode, web access and
 * workspace kind. tools_for_mode yields the ordered list, tool_permission_error judges a single
 * name by mode and web alone, and tool_call_refusal adds the workspace and a ban on changes.
 * task_tool_set derives that ban from the request text and filters the list with it. Docker tools
 * depend on a flag in a profiles file, so the ToolSets fixture writes one and points
 * MVD_SSH_PROFILES at it. The expected counts build on one another, so a new tool can change
 * several of them.
 */
#include "agent/tools/tool_sets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/tools/tool_catalogue.hpp"
#include "app/data_dir.hpp"
#include "records/json/writer.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using Names = std::vector<std::string>;

// Two records share the id "dock" with opposite Docker flags, so a lookup that took the last match
// would give the wrong answer. "box" is the SSH case without Docker.
constexpr const char* kProfiles = R"([
  {"id": "box", "name": "Box", "host": "box.lan", "port": 22, "username": "me", "auth": "key",
   "key_path": "", "remote_root": "/srv", "trusted_fingerprint": "", "docker_available": false},
  {"id": "dock", "name": "Dock", "host": "dock.lan", "port": 22, "username": "me", "auth": "password",
   "key_path": "", "remote_root": "/srv", "trusted_fingerprint": "", "docker_available": true},
  {"id": "dock", "name": "Again", "host": "x", "port": 22, "username": "me", "auth": "password",
   "key_path": "", "remote_root": "/srv", "trusted_fingerprint": "", "docker_available": false}
])";

class ToolSets : public ::testing::Test {
 protected:
  ToolSets() {
    dir_.write("ssh-profiles.json", kProfiles);
    env_.set("MVD_SSH_PROFILES", (dir_ / "ssh-profiles.json").string());
  }
  test::TempDir dir_;
  // Declared after dir_ and therefore destroyed first, while the file named by the variable is
  // still there.
  test::ScopedEnv env_;
};

// The order is part of the contract, since the test compares the complete list. The last ten names
// need web access; without them 17 remain, the local count for mode 3.
const Names kAgentLocalWeb = {"list_workspace",     "search_files",       "find_text",         "read_file",
                              "read_range",         "inspect_project",    "terminal_list",     "terminal_read",
                              "terminal_request",   "preview_start",      "propose_patch",     "run_validation",
                              "dependency_resolve", "dependency_add",     "dependency_remove", "dependency_list",
                              "dependency_info",    "web_search",         "fetch_page",        "browser_open",
                              "browser_list_tabs",  "browser_select_tab", "browser_read_page", "browser_click",
                              "browser_type",       "browser_scroll",     "browser_capture"};

TEST_F(ToolSets, SizesByModeWebAndWorkspace) {
  struct Case {
    std::uint8_t mode;
    bool web;
    std::size_t local, ssh, ssh_docker;
  };
  // Web access adds two tools in modes 0 to 2 and ten in mode 3, where the eight browser tools
  // join. SSH adds one tool in the lower modes. In mode 3 the Docker flag adds nine more: 33
  // becomes 42, and 43 becomes 52. Modes 4, 5 and the out-of-range 200 get an empty list, not an
  // error.
  const Case cases[] = {
      {0, false, 5, 6, 6}, {0, true, 7, 8, 8},   {1, false, 6, 7, 7},    {1, true, 8, 9, 9},
      {2, false, 7, 8, 8}, {2, true, 9, 10, 10}, {3, false, 17, 33, 42}, {3, true, 27, 43, 52},
      {4, true, 0, 0, 0},  {5, true, 0, 0, 0},   {5, false, 0, 0, 0},    {200, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " web " << c.web);
    EXPECT_EQ(tools_for_mode(c.mode, c.web, "/home/me/project").size(), c.local);
    EXPECT_EQ(tools_for_mode(c.mode, c.web, "ssh:box").size(), c.ssh);
    EXPECT_EQ(tools_for_mode(c.mode, c.web, "ssh:dock").size(), c.ssh_docker);
  }
}

TEST_F(ToolSets, OrderAndMembers) {
  EXPECT_EQ(tools_for_mode(3, true, "/w"), kAgentLocalWeb);
  EXPECT_EQ(tools_for_mode(0, false, "/w"),
            (Names{"list_workspace", "search_files", "find_text", "read_file", "read_range"}));
  EXPECT_EQ(tools_for_mode(0, true, "/w"), (Names{"list_workspace", "search_files", "find_text", "read_file",
                                                  "read_range", "web_search", "fetch_page"}));
  EXPECT_EQ(tools_for_mode(2, false, "ssh:box").back(), "run_validation");

  const Names ssh = tools_for_mode(3, true, "ssh:box");
  auto has = [&](const Names& names, const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // Tools tied to a local terminal or preview vanish on SSH, and remote_docker_up is missing
  // because the "box" profile has no Docker.
  for (const char* gone : {"terminal_list", "terminal_read", "terminal_request", "preview_start", "remote_docker_up"})
    EXPECT_FALSE(has(ssh, gone)) << gone;
  EXPECT_TRUE(has(ssh, "remote_deploy_compose"));
  EXPECT_TRUE(has(ssh, "inspect_remote_server"));
  // remote_deploy_compose lacks the "remote_docker_" prefix, which is why it can be present above
  // while this count is zero.
  EXPECT_EQ(std::count_if(ssh.begin(), ssh.end(), [](const std::string& n) { return n.starts_with("remote_docker_"); }),
            0);
  const Names docker = tools_for_mode(3, true, "ssh:dock");
  EXPECT_EQ(
      std::count_if(docker.begin(), docker.end(), [](const std::string& n) { return n.starts_with("remote_docker_"); }),
      9);
  // Agent-list order survives the filter.
  EXPECT_EQ(docker[6], "inspect_remote_server");
  EXPECT_EQ(docker[7], "propose_patch");
}

TEST_F(ToolSets, WorkspaceKinds) {
  // Blanks before "ssh:" do not matter; "ssh:" alone is SSH; short, bare or upper-case texts are local.
  EXPECT_EQ(tools_for_mode(3, false, "  ssh:dock \n").size(), 42u);
  // An empty id matches no profile, so the workspace counts as SSH without Docker: 33 tools, not
  // 42.
  EXPECT_EQ(tools_for_mode(3, false, "ssh:").size(), 33u);
  for (const char* local : {"ssh", "", "SSH:dock", "ss:"}) EXPECT_EQ(tools_for_mode(3, false, local).size(), 17u);
}

TEST_F(ToolSets, DockerFlagFromTheProfilesFile) {
  EXPECT_TRUE(ssh_workspace_docker_available("ssh:dock"));  // the first profile with the id decides
  EXPECT_TRUE(ssh_workspace_docker_available(" ssh:dock "));
  EXPECT_FALSE(ssh_workspace_docker_available("ssh:box"));
  // An unknown id, an empty id and a text without the "ssh:" prefix all read as no Docker. Ids are
  // compared with letter case, so "DOCK" does not find "dock".
  EXPECT_FALSE(ssh_workspace_docker_available("ssh:nobody"));
  EXPECT_FALSE(ssh_workspace_docker_available("ssh:"));
  EXPECT_FALSE(ssh_workspace_docker_available("dock"));
  EXPECT_FALSE(ssh_workspace_docker_available("ssh:DOCK"));
}

TEST_F(ToolSets, DockerFlagFailuresReadAsNoDocker) {
  // An empty text stands for a folder created at the path in place of a file. In the bad-record
  // case the "dock" entry itself is well formed, yet the record without an id beside it discards
  // the whole file.
  const std::pair<const char*, std::string> files[] = {
      {"a folder", ""},
      {"not JSON", "{oops"},
      {"not an array", R"({"id": "dock", "docker_available": true})"},
      {"a bad record", R"([{"id": "dock", "docker_available": true}, {"name": "no id"}])"},
      {"a flag that is no boolean", R"([{"id": "dock", "docker_available": "yes"}])"},
  };
  for (const auto& [what, text] : files) {
    SCOPED_TRACE(what);
    test::TempDir other;
    const auto path = other / "profiles.json";
    if (text.empty())
      std::filesystem::create_directory(path);
    else
      test::write_file(path, text);
    test::ScopedEnv env;
    env.set("MVD_SSH_PROFILES", path.string());
    EXPECT_FALSE(ssh_workspace_docker_available("ssh:dock"));
    // A failed lookup costs just the nine Docker tools: 52 drops to 43, and the rest of the SSH
    // set stays available.
    EXPECT_EQ(tools_for_mode(3, true, "ssh:dock").size(), 43u);
  }
  test::ScopedEnv env;
  env.set("MVD_SSH_PROFILES", (dir_ / "missing.json").string());
  EXPECT_FALSE(ssh_workspace_docker_available("ssh:dock"));
}

TEST_F(ToolSets, BlankVariableUsesTheDataFolder) {
  test::TempDir data;
  // This record has no key_path or trusted_fingerprint, unlike those in kProfiles, and is still
  // accepted.
  data.write("ssh-profiles.json", R"([{"id": "d2", "name": "D", "host": "d", "port": 22, "username": "me",
                                       "auth": "key", "remote_root": "/", "docker_available": true}])");
  ScopedDataDirOverride in_data(data.path());
  // A variable holding only blanks counts as unset. Finding "d2" shows that the data folder's file
  // is read, and missing "dock" shows that the fixture's file is not.
  env_.set("MVD_SSH_PROFILES", "   ");
  EXPECT_TRUE(ssh_workspace_docker_available("ssh:d2"));
  EXPECT_FALSE(ssh_workspace_docker_available("ssh:dock"));
  env_.unset("MVD_SSH_PROFILES");
  EXPECT_TRUE(ssh_workspace_docker_available("ssh:d2"));
}

TEST(ToolGate, EveryText) {
  struct Case {
    std::uint8_t mode;
    const char* name;
    bool web;
    const char* refusal;  // nullptr: allowed
  };
  // The rows also fix the order of the checks. A closed name is refused first, then a web tool
  // without internet, as with browser_open in mode 5. An unknown name is reported before the mode
  // is considered, so "nothing_here" in mode 5 is unknown, not unpermitted. Names are matched with
  // letter case.
  const Case cases[] = {
      {3, "shell", true, "tool is closed"},
      {0, "write_file", false, "tool is closed"},
      {5, "apply_patch", true, "tool is closed"},
      {3, "run_tests", true, "tool is closed"},
      {3, "dispatch_readonly_tool", false, "tool is closed"},
      {3, "web_search", false, "internet is disabled"},
      {5, "browser_open", false, "internet is disabled"},
      {0, "web_search", true, nullptr},
      {2, "fetch_page", true, nullptr},
      {0, "browser_open", true, "tool is not permitted for this mode"},
      {3, "browser_open", true, nullptr},
      {5, "web_search", true, "tool is not permitted for this mode"},
      {4, "fetch_page", true, "tool is not permitted for this mode"},
      {1, "run_validation", false, "tool is not permitted for this mode"},
      {2, "run_validation", false, nullptr},
      {0, "propose_patch", false, "tool is not permitted for this mode"},
      {5, "read_file", false, "tool is not permitted for this mode"},
      {3, "Read_file", false, "unknown tool"},
      {3, "browser", true, "unknown tool"},
      {5, "nothing_here", false, "unknown tool"},
      {3, "remote_open_port", false, nullptr},  // the gate ignores the workspace kind
      {0, "inspect_remote_server", false, nullptr},
  };
  for (const Case& c : cases) {
    const auto refusal = tool_permission_error(c.mode, c.name, c.web);
    if (c.refusal == nullptr)
      EXPECT_FALSE(refusal) << c.name << " in mode " << int(c.mode);
    else
      EXPECT_EQ(refusal.value_or("(allowed)"), c.refusal) << c.name << " in mode " << int(c.mode);
  }
}

TEST(ToolGate, CallRefusalOrder) {
  // The first argument says that the task forbids changes, and this outranks the mode: in mode 0
  // propose_patch would be refused anyway, but the read-only text is the one returned.
  EXPECT_EQ(tool_call_refusal(true, 3, true, "/w", "propose_patch").value_or(""), kReadOnlyTaskRefusal);
  EXPECT_EQ(tool_call_refusal(true, 0, true, "/w", "propose_patch").value_or(""), kReadOnlyTaskRefusal);
  EXPECT_EQ(tool_call_refusal(false, 0, true, "/w", "propose_patch").value_or(""), kToolNotPermitted);
  // The mode gate alone allows remote_open_port in mode 3; it is the local workspace "/w" that
  // closes it here.
  EXPECT_EQ(tool_call_refusal(false, 3, false, "/w", "remote_open_port").value_or(""), kToolIsClosed);
  EXPECT_EQ(tool_call_refusal(false, 3, false, "/w", "web_search").value_or(""), kInternetIsDisabled);
  EXPECT_FALSE(tool_call_refusal(true, 3, false, "/w", "read_file"));
  EXPECT_FALSE(tool_call_refusal(false, 3, false, "/w", "propose_patch"));
}

TEST(ToolSetsMutating, TheSixteen) {
  const Names mutating = {"propose_patch",
                          "preview_start",
                          "terminal_request",
                          "dependency_add",
                          "dependency_remove",
                          "remote_docker_pull",
                          "remote_docker_build",
                          "remote_docker_up",
                          "remote_docker_stop",
                          "remote_docker_down",
                          "remote_docker_restart",
                          "remote_deploy_compose",
                          "remote_proxy_create",
                          "remote_proxy_remove",
                          "remote_proxy_prepare_nginx_integration",
                          "remote_caddy_enable_mvd_import"};
  // The loop visits only defined tools, so a misspelt name in the list above would go unnoticed.
  // Counting the matches and comparing with the list size catches it.
  std::size_t count = 0;
  for (const std::string& name : defined_tool_names()) {
    const bool expected = std::find(mutating.begin(), mutating.end(), name) != mutating.end();
    EXPECT_EQ(is_mutating_tool(name), expected) << name;
    count += expected;
  }
  EXPECT_EQ(count, mutating.size());  // every one of them is a defined tool
  EXPECT_FALSE(is_mutating_tool("Propose_patch"));
}

TEST(ToolSetsBrowser, ExactlyTheEight) {
  std::size_t count = 0;
  for (const std::string& name : defined_tool_names()) count += is_browser_tool(name);
  EXPECT_EQ(count, 8u);
  EXPECT_FALSE(is_browser_tool("browser"));
  EXPECT_FALSE(is_browser_tool("Browser_open"));
}

TEST_F(ToolSets, TaskStart) {
  // A request that forbids changes loses every mutating tool; the rest keep their order.
  TaskToolSet read_only = task_tool_set(3, true, "ssh:dock", "Ne modifie aucun fichier.");
  EXPECT_TRUE(read_only.forbid_changes);
  Names expected = tools_for_mode(3, true, "ssh:dock");
  // The expected list is the ordinary one with the mutating names erased, which keeps the order,
  // so the comparison checks both the filter and the sequence.
  std::erase_if(expected, [](const std::string& n) { return is_mutating_tool(n); });
  EXPECT_EQ(read_only.names, expected);
  // Of the 16 mutating tools, terminal_request and preview_start are not offered on SSH. That
  // leaves 14 to remove from 52, so 38 remain.
  EXPECT_EQ(read_only.names.size(), 52u - 14u);  // all but the terminal and preview ones are offered there
  EXPECT_EQ(json::to_compact(read_only.definitions), tool_definitions_text(read_only.names));

  TaskToolSet local = task_tool_set(3, false, "/w", "Corrige main.rs");
  EXPECT_FALSE(local.forbid_changes);
  EXPECT_EQ(local.names.size(), 17u);

  // Without web access neither request gets any tool: one names nothing to work on, the other asks
  // about the weather. The definitions must then be an empty array, in step with the names.
  for (const char* empty_request : {"Fais le nécessaire.", "Quel temps fait-il à Lyon ?"}) {
    TaskToolSet none = task_tool_set(3, false, "/w", empty_request);
    EXPECT_TRUE(none.names.empty()) << empty_request;
    EXPECT_EQ(json::to_compact(none.definitions), "[]");
  }
  // With web access the weather question keeps its tools.
  EXPECT_EQ(task_tool_set(3, true, "/w", "Quel temps fait-il à Lyon ?").names.size(), 27u);
  // Mode 5 offers nothing, even for a request that names a file to correct.
  EXPECT_TRUE(task_tool_set(5, true, "/w", "Corrige main.rs").names.empty());
}

}  // namespace
}  // namespace mvd
