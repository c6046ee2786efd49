// A body run in a child process whose openat2 system call is refused the way
// an older kernel (ENOSYS) or a container's seccomp filter that does not
// know it (EPERM) refuses it: a real filter, installed in the child only.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "support/child_run.hpp"

namespace mvd::test {

#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr unsigned kAuditArch = 0;  // no filter holds: the run says so
#endif

// Installs the filter in the calling thread; false when it does not hold.
inline bool refuse_openat2_here(int answer) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(answer) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
  errno = 0;
  return ::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) == -1 && errno == answer;
}

// Runs `body` in a child with openat2 answering `answer`; the body's text
// (empty when all went well), or a text saying how the child ended. The
// child is killed when it takes longer than 30 seconds.
inline std::string run_without_openat2(int answer, const std::function<std::string()>& body) {
  return run_in_child([&] { return refuse_openat2_here(answer) ? body() : "the filter did not hold"; });
}

}  // namespace mvd::test
