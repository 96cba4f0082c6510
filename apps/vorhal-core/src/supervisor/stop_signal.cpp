/*
 * Sends SIGKILL to enlisted processes through pidfds, which launchers_ owns until leave,
 * replacement or destruction closes them.
 */
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "supervisor/supervision_record.h"

namespace vorhal::supervisor {
namespace {

int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd stays bound to its process, so a reused pid number cannot misdirect the signal.
void kill_by(int pidfd) {
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

}  // namespace

StopSignal::~StopSignal() {
  for (const auto& [pid, fd] : launchers_) {
    if (fd >= 0) ::close(fd);
  }
}

void StopSignal::request() {
  std::lock_guard lock(mutex_);
  requested_.store(true, std::memory_order_release);
  for (const auto& [pid, fd] : launchers_) kill_by(fd);
}

void StopSignal::enlist(pid_t pid) {
  std::lock_guard lock(mutex_);
  const int fd = open_pidfd(pid);
  // A pid enlisted after request() is killed here; the shared mutex leaves no gap between the two.
  if (requested()) kill_by(fd);
  // Enlisting a pid again would otherwise leak its earlier descriptor.
  if (auto it = launchers_.find(pid); it != launchers_.end() && it->second >= 0) {
    ::close(it->second);
  }
  launchers_[pid] = fd;
}

void StopSignal::leave(pid_t pid) {
  std::lock_guard lock(mutex_);
  const auto it = launchers_.find(pid);
  if (it == launchers_.end()) return;
  if (it->second >= 0) ::close(it->second);
  launchers_.erase(it);
}

}  // namespace vorhal::supervisor
