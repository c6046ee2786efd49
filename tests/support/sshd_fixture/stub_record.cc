// mvd-stub-record LOG NAME [ARG...]: what every stub of the sshd fixture
// runs first. Appends one JSON line to LOG: the stub's name and arguments
// as separate items, the uid, LC_ALL and DEBIAN_FRONTEND (null when unset).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string quoted(const char* s) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\', out += static_cast<char>(*p);
    else if (*p < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", *p);
      out += buf;
    } else out += static_cast<char>(*p);
  }
  return out + "\"";
}
std::string env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v ? quoted(v) : "null";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string line = "{\"argv\":[";
  for (int i = 2; i < argc; ++i) line += (i > 2 ? "," : "") + quoted(argv[i]);
  line += "],\"uid\":" + std::to_string(::getuid()) + ",\"LC_ALL\":" + env_or_null("LC_ALL") +
          ",\"DEBIAN_FRONTEND\":" + env_or_null("DEBIAN_FRONTEND") + "}\n";
  const int fd = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 2;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : 2;
}
