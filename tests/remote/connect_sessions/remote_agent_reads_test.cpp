// A whole agent task on an "ssh:" workspace through mvd-ipc: ssh_connect,
// then runtime_task_evaluate with the agent role on the managed runtime,
// whose llama-server is the scripted agent stand-in. What the model is
// handed back for each call is read from the stand-in's recorded requests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "remote/connect_sessions/agent_task_fixture.hpp"

namespace mvd {
namespace {

using test::call;

// Plays whole tasks against the remote root and checks two things after each: what the model was
// told for every call, and whether the profile is still marked connected. The rule under test is
// that a problem with the requested path belongs to that one read, while a failed connection or a
// vanished profile clears the mark and so refuses the calls that follow. The mark lives in the one
// mvd-ipc process a test uses, so connecting, running the task and listing the profiles all see
// the same state.
class RemoteAgentReads : public test::AgentTaskFixture {};

TEST_F(RemoteAgentReads, TheModelIsHandedTheRemoteFileAndTheRefusals) {
  ASSERT_NE(connect().find(R"("connected":true)"), std::string::npos);
  // One read that works, one tool that is not available on a remote workspace, and one read
  // through the link that leaves the root.
  script({call("call_1", "read_file", R"({"path":"src/notes.txt"})"), call("call_2", "bash", R"({"command":"id"})"),
          call("call_3", "read_file", R"({"path":"passwd-link"})")});
  const json::Value r = evaluate("Lis src/notes.txt et passwd-link, puis lance bash.");
  // The search stops before the accented letter, so it matches whether the answer carries that
  // letter raw or escaped.
  EXPECT_NE(last.find("Voil"), std::string::npos) << last;

  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 3u) << last;
  EXPECT_NE(tools[0].find("Le port du service est 8431."), std::string::npos) << tools[0];
  // The file is reported by its path relative to the root, not by its place on the server.
  EXPECT_NE(tools[0].find(R"("files":["src/notes.txt"])"), std::string::npos) << tools[0];
  EXPECT_NE(tools[1].find("Action distante non disponible dans cette version"), std::string::npos) << tools[1];
  EXPECT_NE(tools[2].find("Ce chemin sort du dossier distant."), std::string::npos) << tools[2];
  // Looks through the probe's and the task's requests alike for the start of a passwd file, in
  // case the link's target leaked in some other message.
  for (const std::string& body : chat_bodies()) EXPECT_EQ(body.find("root:x:0:0"), std::string::npos);
  // A path refused is the read's own answer: the connection stays.
  EXPECT_NE(ask("ssh_profiles").find(R"("connected":true)"), std::string::npos);
}

// A missing file, a folder read as a file, a FIFO and a path out of the root
// are answers of their own; the reads after them still reach the server.
TEST_F(RemoteAgentReads, AReadThatFailsLeavesTheProfileConnected) {
  // Opening a FIFO that has no writer would normally block, so this call also shows that the task
  // does not hang on it.
  ASSERT_EQ(::mkfifo((sshd->remote_tree() / "ws" / "fifo").c_str(), 0644), 0);
  ASSERT_NE(connect().find(R"("connected":true)"), std::string::npos);
  // The usable read comes last on purpose: it can only succeed if the five failures before it left
  // the connection usable.
  script({call("call_1", "read_file", R"({"path":"src/absent.txt"})"), call("call_2", "read_file", R"({"path":"src"})"),
          call("call_3", "read_file", R"({"path":"fifo"})"), call("call_4", "list_workspace", R"({"path":"nowhere"})"),
          call("call_5", "read_file", R"({"path":"../../etc/hostname"})"),
          call("call_6", "read_file", R"({"path":"src/notes.txt"})")});
  evaluate("Lis src/absent.txt, src, fifo, nowhere, ../../etc/hostname puis src/notes.txt.");
  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 6u) << last;
  // The first four failures share one general reason; only the path that leaves the root, checked
  // next, gets a reason of its own.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_NE(tools[i].find(R"("reason":"Lecture distante impossible.")"), std::string::npos) << tools[i];
  EXPECT_NE(tools[4].find("Ce chemin sort du dossier distant."), std::string::npos) << tools[4];
  EXPECT_NE(tools[5].find("Le port du service est 8431."), std::string::npos) << tools[5];
  EXPECT_NE(ask("ssh_profiles").find(R"("connected":true)"), std::string::npos);
}

// A server whose key is not the trusted one any more is a failure of the
// connection: the mark goes and the next read of the task is refused.
TEST_F(RemoteAgentReads, AConnectionThatFailsMarksTheProfileDisconnected) {
  ASSERT_NE(connect().find(R"("connected":true)"), std::string::npos);
  SshProfile changed = profile;
  // The connection was made under the right key. Changing the trusted fingerprint afterwards makes
  // the next read meet a mismatch without restarting the server.
  changed.trusted_fingerprint = sshd->other_host_fingerprint();
  write_profiles({changed});
  script({call("call_1", "read_file", R"({"path":"src/notes.txt"})"),
          call("call_2", "list_workspace", R"({"path":"src"})")});
  evaluate("Lis src/notes.txt.");
  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 2u) << last;
  EXPECT_NE(tools[0].find("L’identité du serveur a changé."), std::string::npos) << tools[0];
  // The first call found the mismatch and cleared the mark; the second is stopped by the missing
  // mark and gives the shorter reason.
  EXPECT_NE(tools[1].find(R"("reason":"Déconnecté")"), std::string::npos) << tools[1];
  EXPECT_EQ(tools[1].find("notes.txt"), std::string::npos);
  EXPECT_NE(ask("ssh_profiles").find(R"("connected":false)"), std::string::npos);
}

TEST_F(RemoteAgentReads, AProfileNeverConnectedIsDisconnected) {
  // connect() is left out here: the profile is in the file and the server is running, so the
  // missing mark is the only reason for the refusal.
  script({call("call_1", "read_file", R"({"path":"src/notes.txt"})")});
  evaluate("Lis src/notes.txt.");
  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 1u) << last;
  EXPECT_NE(tools[0].find(R"("reason":"Déconnecté")"), std::string::npos) << tools[0];
  EXPECT_EQ(tools[0].find("8431"), std::string::npos);
}

TEST_F(RemoteAgentReads, AProfileRemovedAfterConnectingIsMarkedDisconnected) {
  ASSERT_NE(connect().find(R"("connected":true)"), std::string::npos);
  // Saved directly and not through write_profiles(), which would also empty `written`, the list
  // TearDown uses to forget the marks.
  ASSERT_TRUE(save_ssh_profiles(profiles_file(), {}).ok());
  script({call("call_1", "list_workspace", R"({"path":"src"})")});
  evaluate("Liste le dossier src.");
  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 1u) << last;
  EXPECT_NE(tools[0].find(R"("reason":"Déconnecté")"), std::string::npos) << tools[0];

  // The profile has to be back in the file to be listed at all; it must then appear as
  // disconnected, which shows that the mark was really cleared.
  write_profiles({profile});
  const std::string listed = ask("ssh_profiles");
  EXPECT_NE(listed.find(R"("id":"agent-box")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("connected":false)"), std::string::npos) << listed;
}

// The administration tools: each call gets its preview and "Confirmation
// requise", or its refusal, and no session reaches the server for them.
TEST_F(RemoteAgentReads, AdminToolsPreviewAndTouchNothing) {
  ASSERT_NE(connect().find(R"("connected":true)"), std::string::npos);
  // Counts logins of any method, since sshd writes "Accepted password" or "Accepted publickey" for
  // each one.
  auto accepted = [&] {
    const std::string log = sshd->log_text();
    std::size_t n = 0;
    for (std::size_t at = log.find("Accepted "); at != std::string::npos; at = log.find("Accepted ", at + 1)) ++n;
    return n;
  };
  const std::size_t sessions = accepted();
  // Connecting must already have been counted; otherwise the equal counts at the end would prove
  // nothing.
  ASSERT_GE(sessions, 1u);
  const std::string ws = R"("workspace_id":"ssh:agent-box")";
  // The calls mix valid and invalid arguments: a package list with a number in it, a port given as
  // text, a proper port, a `port` that the refresh has no use for, and an unknown key.
  script({call("call_1", "remote_install_packages", "{" + ws + R"(,"packages":["git",3]})"),
          call("call_2", "remote_open_port", "{" + ws + R"(,"port":"22"})"),
          call("call_3", "remote_open_port", "{" + ws + R"(,"port":22,"protocol":"tcp"})"),
          call("call_4", "remote_refresh_packages", "{" + ws + R"(,"port":22})"),
          call("call_5", "remote_refresh_packages", "{" + ws + R"(,"force":true})")});
  evaluate("Installe git et ouvre le port 22 sur le serveur.");

  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 5u) << last;
  // The 3 in the package list is dropped and not refused, so the preview speaks of one package and
  // lists only git.
  EXPECT_NE(tools[0].find(R"({"tool":"remote_install_packages","ok":false,"executed":false,"mutated":false,)"
                          R"("reason":"Confirmation requise","files":[],)"
                          R"("text":"{\"title\":\"Action distante\",\"server\":\"agent-box\",)"
                          R"(\"action\":\"Installation de 1\",\"impact\":\"Installation de paquets\",)"
                          R"(\"items\":[\"git\"],)"),
            std::string::npos)
      << tools[0];
  // A port must be a number: "22" is refused, while 22 with tcp in the next call becomes the
  // argument 22/tcp.
  EXPECT_NE(tools[1].find(R"({"tool":"remote_admin","ok":false,"executed":false,"mutated":false,)"
                          R"("reason":"Port refusé")"),
            std::string::npos)
      << tools[1];
  EXPECT_NE(tools[2].find(R"(\"arguments\":[\"22/tcp\"])"), std::string::npos) << tools[2];
  EXPECT_NE(tools[2].find(R"("reason":"Confirmation requise")"), std::string::npos) << tools[2];
  // The superfluous `port` does not prevent the preview, whereas the unknown key `force` in the
  // last call does.
  EXPECT_NE(tools[3].find(R"(\"action_id\":\"refresh_packages\")"), std::string::npos) << tools[3];
  EXPECT_NE(tools[4].find(R"("tool":"remote_admin")"), std::string::npos) << tools[4];
  EXPECT_NE(tools[4].find("Action distante non disponible dans cette version"), std::string::npos) << tools[4];
  // No login was added during the whole task, so the previews were made without asking the server.
  EXPECT_EQ(accepted(), sessions) << sshd->log_text();
  EXPECT_NE(ask("ssh_profiles").find(R"("connected":true)"), std::string::npos);
}

TEST_F(RemoteAgentReads, AdminToolsOfADisconnectedProfileLookAtNoArgument) {
  std::vector<std::string> calls;
  int n = 0;
  // The same unusable arguments go to all nine tools. On a connected profile a port given as text
  // is answered with "Port refusé", so getting "Déconnecté" here shows that the mark is checked
  // first.
  for (const char* tool : {"remote_refresh_packages", "remote_install_packages", "remote_start_service",
                           "remote_stop_service", "remote_restart_service", "remote_enable_service",
                           "remote_disable_service", "remote_open_port", "remote_close_port"})
    calls.push_back(call("call_" + std::to_string(++n), tool, R"({"port":"x","packages":7,"service_name":"a b"})"));
  script(calls);
  evaluate("Prépare les changements du serveur.");
  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 9u) << last;
  for (const std::string& t : tools) {
    // Refused calls carry the general name remote_admin, whichever of the nine tools was called.
    EXPECT_NE(t.find(R"({"tool":"remote_admin","ok":false,)"), std::string::npos) << t;
    EXPECT_NE(t.find(R"("reason":"Déconnecté")"), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace mvd
