/*
 * Runs a shell command in a project folder and hands back its exit state with the end of its
 * combined output. A command that fails is still a result, with succeeded false; the error return
 * is for a pipe, a start or a wait that fails.
 */
#include "build_step.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/wait_status.h"
#include "support/os_error.h"

extern char** environ;

namespace vorhal::nevik {

expected<BuildResult, std::string> run_build(const std::string& command,
                                             const std::string& project_dir) {
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the shell; the copies made by dup2 below
  // lose that flag and stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return unexpected(os_error_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, project_dir.c_str());
  // The build gets Ctrl-C as the terminal sends it, even while nevik waits for it on a thread
  // of its own (--watch).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                                    const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  // posix_spawn returns the error number itself, so errno is not read here.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return unexpected("cannot start /bin/sh: " + os_error_text(spawned));
  }

  BuildResult result;
  char buffer[8192];
  // Output is drained before waiting, since a child blocked on a full pipe would never exit.
  // Reading ends once every process holding the write end has closed it, which is why the parent
  // closed its own copy first.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
    // A build that writes without end is kept to its last part.
    if (result.output.size() > 2 * kOutputKept) {
      // Trimming only past twice the limit avoids moving the kept text on every read; the cut
      // after the loop brings it down to the limit.
      result.output.erase(0, result.output.size() - kOutputKept);
    }
  }
  ::close(pipe_fds[0]);
  if (result.output.size() > kOutputKept) {
    result.output.erase(0, result.output.size() - kOutputKept);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected("cannot wait for the build: " + os_error_text(errno));
  }
  // A build ended by a signal has no exit code and counts as failed.
  result.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.status = describe_wait_status(status, WaitStatusForm::kReport);
  return result;
}

}  // namespace vorhal::nevik
