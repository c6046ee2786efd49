// A real llama-server loads the generated tiny model and, under greedy
// decoding, answers its favoured word again and again.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "models/gguf_metadata.hpp"
#include "records/json/parse.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It hands the test's own environment on to the
// server.
extern char** environ;

namespace mvd::models {
namespace {

using namespace std::chrono_literals;

// Binds to port 0, which lets the kernel choose a free port, then reads the choice back. Returns
// -1 when a step fails. The socket is closed before the return so that the server can bind the
// port itself.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  // The port in addr is still 0 after bind; getsockname fills in the chosen one, in network byte
  // order.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// The server in its own process group, output to a log file; the whole
// group is killed and reaped on every exit path of the test.
class ServerGroup {
 public:
  // argv must hold at least the program path, which is used as it stands, without a PATH search.
  ServerGroup(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to come after the log is opened as descriptor 1. The other way round, stderr would go to
    // the test's own output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid. That is why stop() can reach the
    // server and its children through -pid_ without hitting the test itself.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    // posix_spawn takes char* but does not change the strings. The pointers stay valid because
    // argv outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The result is an error number, not -1, and pid_ has no defined value after a failure, so it
    // is reset for started() and stop() to rely on.
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }

  ~ServerGroup() { stop(); }
  // A copy would kill and reap the same group a second time.
  ServerGroup(const ServerGroup&) = delete;
  ServerGroup& operator=(const ServerGroup&) = delete;

  bool started() const { return pid_ > 0; }

  // False once the server has exited (and then it is reaped).
  bool alive() {
    if (pid_ <= 0 || reaped_) return false;
    // With WNOHANG the call returns 0 while the server runs and its pid once it has exited. That
    // success also reaps it, so reaped_ must be remembered: a later wait would find no such child.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

  // Kills the group; true when every member is gone within the bound.
  bool stop() {
    // A server that was never started counts as stopped.
    if (pid_ <= 0) return true;
    // The negative pid addresses the whole group, so helper processes die along with the server.
    kill(-pid_, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Reaping comes before the group check because a dead process that is not reaped still
      // belongs to its group.
      if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
      // Signal 0 sends nothing and only asks whether the group still has members. Success needs
      // both: the server reaped and the group empty.
      if (reaped_ && kill(-pid_, 0) != 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Shortens a long log to its last 4000 bytes for the failure messages.
std::string log_text(const std::filesystem::path& log) {
  std::string text = test::read_file(log);
  if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
  return text;
}

// Compares as words, so " bonjour\nbonjour" and "bonjour bonjour" count as equal.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(LlamaServerChat, GreedyAnswerRepeatsTheFavouredWord) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  if (!server || !*server || !std::filesystem::exists(server))
    GTEST_SKIP() << "MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)";

  test::TempDir dir;
  const auto model = test::write_tiny_llama_gguf(dir / "tiny.gguf");
  // Our own reader agrees with what the server will load.
  ASSERT_EQ(gguf_declared_context(model), 2048u);

  const int port = free_loopback_port();
  // Stops on the -1 of a failed port search before it can end up on the server's command line.
  ASSERT_GT(port, 0);
  const auto log = dir / "server.log";
  ServerGroup group({server, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port), "-c",
                     "512", "-np", "1", "-t", "2", "-ngl", "0"},
                    log);
  ASSERT_TRUE(group.started()) << "could not start " << server;

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(5, 0);
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    // alive() also reaps a server that has exited, and stop() then skips the wait.
    ASSERT_TRUE(group.alive()) << "llama-server exited early:\n" << log_text(log);
    if (auto res = client.Get("/health"); res && res->status == 200) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << "llama-server not ready in time:\n" << log_text(log);

  // Replaces the 5 seconds meant for polling, since the four tokens arrive together in one reply.
  client.set_read_timeout(60, 0);
  const std::string request =
      R"({"messages":[{"role":"user","content":"Salut, comment vas-tu ?"}],)"
      R"("temperature":0,"max_tokens":4,"stream":false})";
  auto res = client.Post("/v1/chat/completions", request, "application/json");
  ASSERT_TRUE(res) << "no answer: " << httplib::to_string(res.error()) << "\n" << log_text(log);
  ASSERT_EQ(res->status, 200) << res->body;

  auto body = json::parse(res->body);
  ASSERT_TRUE(body.ok()) << body.message() << "\n" << res->body;
  const json::Value* choices = body->get("choices");
  // The pointer is tested first, then the type, then the size, so front() is reached only with an
  // element to return.
  ASSERT_TRUE(choices && choices->is_array() && !choices->as_array().empty()) << res->body;
  const json::Value& choice = choices->as_array().front();
  const json::Value* message = choice.get("message");
  ASSERT_TRUE(message) << res->body;
  const std::string* content = message->get_string("content");
  ASSERT_TRUE(content) << res->body;
  EXPECT_EQ(words_of(*content), std::vector<std::string>(4, "bonjour")) << "content: \"" << *content << "\"";
  const std::string* finish = choice.get_string("finish_reason");
  ASSERT_TRUE(finish) << res->body;
  // Confirms that the answer ended at max_tokens, so the word would have gone on repeating.
  EXPECT_EQ(*finish, "length");

  // The destructor ignores the result of stop(), so this call is the one that can report a
  // survivor.
  EXPECT_TRUE(group.stop()) << "a process of the server group survived the kill";
}

}  // namespace
}  // namespace mvd::models
