// mvd-sftp-tap --log FILE [--max-read N] [--hold-reads]: the sshd
// Subsystem command of the SFTP tests. Runs the real sftp-server on pipes,
// logs each client request's type ("request T") and each READ's length
// ("read N"), can rewrite the max-read field of the limits answer, and with
// --hold-reads never passes READ requests on (a server that stops answering).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::mutex log_lock;
int log_fd = -1;
std::optional<std::uint64_t> max_read;
bool hold_reads = false;
std::mutex limits_lock;
std::optional<std::uint32_t> limits_id;

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> g(log_lock);
  const std::string l = line + "\n";
  (void)!::write(log_fd, l.data(), l.size());
}

bool read_full(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got, n -= static_cast<std::size_t>(got);
  }
  return true;
}
bool write_full(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put <= 0) return false;
    p += put, n -= static_cast<std::size_t>(put);
  }
  return true;
}
std::uint32_t be32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// One packet with its length field; none at end of stream.
std::optional<std::string> packet(int fd) {
  char head[4];
  if (!read_full(fd, head, 4)) return std::nullopt;
  const std::uint32_t n = be32(head);
  if (n > (16u << 20)) return std::nullopt;
  std::string p(4 + n, '\0');
  std::memcpy(p.data(), head, 4);
  if (!read_full(fd, p.data() + 4, n)) return std::nullopt;
  return p;
}

void client_to_server(int to_server) {
  while (auto p = packet(0)) {
    if (p->size() < 5) break;
    const auto type = static_cast<unsigned char>((*p)[4]);
    log_line("request " + std::to_string(type));
    if (type == 5 && p->size() >= 13) {  // READ: id, handle, offset, length
      const std::uint32_t hlen = be32(p->data() + 9);
      if (p->size() >= 13 + hlen + 12) log_line("read " + std::to_string(be32(p->data() + 13 + hlen + 8)));
      if (hold_reads) continue;
    }
    if (type == 200 && p->size() >= 13) {  // EXTENDED: id, name
      const std::uint32_t nlen = be32(p->data() + 9);
      if (p->size() >= 13 + nlen && std::string(p->data() + 13, nlen) == "limits@openssh.com") {
        std::lock_guard<std::mutex> g(limits_lock);
        limits_id = be32(p->data() + 5);
      }
    }
    if (!write_full(to_server, p->data(), p->size())) break;
  }
  ::close(to_server);
}

void server_to_client(int from_server) {
  while (auto p = packet(from_server)) {
    if (p->size() >= 9 + 16 && static_cast<unsigned char>((*p)[4]) == 201 && max_read) {
      std::lock_guard<std::mutex> g(limits_lock);
      if (limits_id && be32(p->data() + 5) == *limits_id) {
        for (int i = 0; i < 8; ++i) (*p)[9 + 8 + i] = static_cast<char>((*max_read >> (56 - 8 * i)) & 0xff);
      }
    }
    if (!write_full(1, p->data(), p->size())) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* log_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--log" && i + 1 < argc) log_path = argv[++i];
    else if (a == "--max-read" && i + 1 < argc) max_read = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--hold-reads") hold_reads = true;
  }
  if (log_path == nullptr) return 2;
  log_fd = ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log_fd < 0) return 2;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char server[] = "/usr/lib/openssh/sftp-server";
  char* args[] = {server, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, server, &fa, nullptr, args, environ) != 0) return 2;
  ::close(in[0]);
  ::close(out[1]);
  std::thread up(client_to_server, in[1]);
  server_to_client(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The client side ends with the channel; do not wait for it.
  up.detach();
  return 0;
}
