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
// connector-sandbox and connector-trace, which link nothing of the harness, share the one
// implementation.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// Calls `visit(fd)` for every open descriptor from `first` upwards, by a walk of `directory` read
// with getdents64 into a stack buffer; stops at the first visit that returns an errno. 0 or that
// errno (or the walk's own).
template <class Visit>
inline int for_each_open_descriptor(int first, const char* directory, Visit&& visit) {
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
      if (const int failed = visit(static_cast<int>(fd)); failed != 0) {
        error = failed;
        break;
      }
    }
    if (error != 0) break;
  }
  ::close(dir);
  return error;
}

inline int mark_cloexec_by_walk(int first, const char* directory = "/proc/self/fd") {
  return for_each_open_descriptor(first, directory, [](int fd) { return mark_cloexec(fd); });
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

// Closes every descriptor from `first` upwards that is not close-on-exec: what a parent handed
// over on purpose, when this process passes it on to a child and must keep no copy itself. Not
// for a child after fork (it allocates). 0 or the errno of the walk.
inline int close_inherited_from(int first, const char* directory = "/proc/self/fd") {
  std::vector<int> inherited;
  const int error = for_each_open_descriptor(first, directory, [&](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inherited.push_back(fd);
    return 0;
  });
  // Closed after the walk, so the listing being read never changes under it.
  for (const int fd : inherited) ::close(fd);
  return error;
}

}  // namespace vorhal::descriptor_sweep
