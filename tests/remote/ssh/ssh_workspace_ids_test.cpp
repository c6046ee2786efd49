// Workspace ids, remote path rules and the refused-call helpers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/message_catalog.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

TEST(SshWorkspaceIds, PrefixAndProfileId) {
  struct Case {
    const char* workspace;
    bool ssh;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"ssh:abc", true, "abc"},   {" ssh:abc ", true, "abc"}, {"\tssh:a b\n", true, "a b"},
      {"ssh:", true, std::nullopt}, {"  ssh:  ", true, std::nullopt}, {"SSH:abc", false, std::nullopt},
      {"ssh", false, std::nullopt}, {"", false, std::nullopt},   {"/home/me/ssh:abc", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    EXPECT_EQ(is_ssh_workspace(c.workspace), c.ssh);
    EXPECT_EQ(ssh_profile_id(c.workspace), c.id);
  }
}

TEST(SshWorkspaceIds, ConnectedMapByProfileId) {
  EXPECT_FALSE(ssh_workspace_connected("ssh:map-a"));
  set_ssh_connected("map-a", true);
  EXPECT_TRUE(ssh_workspace_connected("ssh:map-a"));
  EXPECT_TRUE(ssh_workspace_connected("  ssh:map-a "));
  EXPECT_FALSE(ssh_workspace_connected("ssh:MAP-A"));
  EXPECT_FALSE(ssh_workspace_connected("ssh:"));
  // The id is taken as given: " map-a" is another profile.
  set_ssh_connected(" map-a", true);
  set_ssh_connected("map-a", false);
  EXPECT_FALSE(ssh_workspace_connected("ssh:map-a"));
  forget_ssh_connected(" map-a");
  EXPECT_FALSE(ssh_profile_connected(" map-a"));
}

TEST(SshRemotePaths, ResolveUnderTheRoot) {
  const std::string refused = i18n_translate("ssh.path");
  ASSERT_EQ(refused, "Ce chemin sort du dossier distant.");
  struct Case {
    const char* root;
    std::string path;
    const char* resolved;  // nullptr: refused
  };
  const Case cases[] = {
      {"/srv/app/", "docs/notes.txt", "/srv/app/docs/notes.txt"},
      {"/srv/app/", "docs\\notes.txt", "/srv/app/docs/notes.txt"},
      {"/srv/app/", "", "/srv/app"},
      {"/srv/app/", ".", "/srv/app"},
      {"/srv/app/", "./a//b/", "/srv/app/a/b"},
      {" /srv/app// ", " a ", "/srv/app/a"},
      {"/srv/app/", "a/../b", nullptr},
      {"/srv/app/", "..", nullptr},
      {"/srv/app/", "a\\..\\..\\etc", nullptr},
      {"/srv/app/", "/etc/passwd", nullptr},
      {"/srv/app/", "\\etc\\passwd", nullptr},
      {"/srv/app/", "c:x", nullptr},
      {"/srv/app/", std::string("a\0b", 3), nullptr},
      {"/", "etc", nullptr},
      {"/", "", nullptr},
      {"///", "a", nullptr},
      {"srv/app", "a", nullptr},
      {"/srv/../etc", "a", nullptr},
      {"", "a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    const Result<std::string> got = resolve_remote_path(c.root, c.path);
    if (c.resolved) {
      ASSERT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(*got, c.resolved);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.message(), refused);
    }
  }
  EXPECT_FALSE(resolve_remote_path(std::string("/srv\0/x", 7), "a").ok());
}

TEST(SshRemotePaths, WithinRoot) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  };
  const Case cases[] = {
      {"/srv/app", "/srv/application", false}, {"/srv/app", "/srv/app/x", true}, {"/srv/app", "/srv/app", true},
      {"/srv/app/", "/srv/app", true},          {"/srv/app", " /srv/app/x ", true}, {"/srv/app", "/srv", false},
      {"/", "/etc/passwd", true},               {"/", "etc", false},              {"/srv/app", "srv/app/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_path_within_root(c.root, c.path), c.within) << c.root << " " << c.path;
}

TEST(SshToolHelpers, ShellNamesAndRefusedRecords) {
  for (const char* name : {"ssh", "bash", "shell", "run_tests", "remote_exec", "ssh_command", "remote_shell",
                           "terminal_exec", "run_validation"})
    EXPECT_TRUE(is_shell_tool_name(name)) << name;
  for (const char* name : {"Bash", "SSH", "bash ", "read_file", "terminal_read", ""})
    EXPECT_FALSE(is_shell_tool_name(name)) << name;

  const workspace::WorkspaceToolResult r = tool_result_with_reason("bash", "Action distante non disponible dans cette version");
  EXPECT_EQ(workspace::workspace_tool_result_to_json(r),
            R"({"tool":"bash","ok":false,"executed":false,"mutated":false,)"
            R"("reason":"Action distante non disponible dans cette version","files":[],"text":"","matches":[],)"
            R"("truncated":false})");
}

}  // namespace
}  // namespace mvd
