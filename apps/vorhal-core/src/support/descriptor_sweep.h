// Marks every descriptor from a given number upwards close-on-exec, in a child between fork and
// exec, so that a program started there inherits only what was placed for it on purpose. The open
// file limit is no bound: a descriptor opened before the limit was lowered stays open above it.
// Three ways, the first that works wins:
//   1. close_range(CLOSE_RANGE_CLOEXEC) (Linux 5.11), one call;
//   2. a walk of /proc/self/fd read with getdents64 into a stack buffer (a container's seccomp
//      profile may refuse close_range);
//   3. fcntl on every number up to a fixed ceiling: the larger of the kernel's default fs.nr_open
//      and this process's hard limit, refused when that limit is beyond any sweep we would make.
// Only system calls and the stack: safe after fork in a multi-threaded parent. Header-only, so that
// connector-sandbox, which links nothing of the harness, shares the one implementation.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vorhal::descriptor_sweep {

inline constexpr int kFixedCeiling = 1 << 20;  // fs.nr_open's default: the most a limit reaches

// 0 or errno.
inline int mark_cloexec_with_close_range(int first) {
#if defined(SYS_close_range)
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, kCloseRangeCloexec) == 0) {
    return 0;
  }
  return errno;
#else
  (void)first;
  return ENOSYS;
#endif
}

// One descriptor: 0 when it is marked or not open at all, else errno.
inline int mark_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno == EBADF ? 0 : errno;
  if ((flags & FD_CLOEXEC) != 0) return 0;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0 ? 0 : errno;
}

inline int mark_cloexec_by_walk(int first, const char* directory = "/proc/self/fd") {
  const int dir = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  alignas(8) char buffer[4096];
  int error = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    for (long at = 0; at < got;) {
      // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name.
      std::uint16_t length;
      __builtin_memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      at += length;
      if (name[0] < '0' || name[0] > '9') continue;  // "." and ".."
      long fd = 0;
      for (const char* c = name; *c != '\0'; ++c) fd = fd * 10 + (*c - '0');
      if (fd < first || fd == dir) continue;
      if (const int failed = mark_cloexec(static_cast<int>(fd)); failed != 0) {
        error = failed;
        break;
      }
    }
    if (error != 0) break;
  }
  ::close(dir);
  return error;
}

inline int mark_cloexec_up_to_ceiling(int first, int ceiling = kFixedCeiling) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY &&
      limit.rlim_max > static_cast<rlim_t>(ceiling)) {
    // Raised past the kernel's default on purpose: no fixed sweep can be sure to cover it.
    return EMFILE;
  }
  for (int fd = first; fd < ceiling; ++fd) {
    if (const int failed = mark_cloexec(fd); failed != 0) return failed;
  }
  return 0;
}

// 0, or the errno of the last way tried when none worked; the caller must then not exec.
inline int mark_cloexec_from(int first) {
  if (mark_cloexec_with_close_range(first) == 0) return 0;
  if (mark_cloexec_by_walk(first) == 0) return 0;
  return mark_cloexec_up_to_ceiling(first);
}

}  // namespace vorhal::descriptor_sweep
