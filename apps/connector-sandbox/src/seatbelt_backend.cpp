/*
 * Starts the connector through sandbox-exec and measures it by running ps, both by way of
 * start_child. The arguments are prepared before the child exists, because its set-up runs in
 * borrowed memory and may not allocate. The ChildProcess that start returns carries a reader which
 * calls query_resident_kib_with_ps, so each figure costs one more short-lived child.
 */
#include "seatbelt_backend.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "process.h"
#include "profile.h"

extern char** environ;

namespace vorhal::sandbox {
namespace {

std::string start_failure_text(const ChildFailure& failure) {
  // This step carries error 0, which os_error_text would render as if it were a real system error.
  if (failure.step == kUnreportedStep) return "the started process ended before its exec";
  return os_error_text(failure.error);
}

}  // namespace

SeatbeltBackend::SeatbeltBackend(std::string sandbox_exec, std::string process_status)
    : sandbox_exec_(std::move(sandbox_exec)), process_status_(std::move(process_status)) {}

vorhal::expected<std::unique_ptr<WatchedProcess>, std::string> SeatbeltBackend::start(
    const StartPlan& plan) {
  // argv points into these local strings. They stay valid long enough because start_child returns
  // only after the exec has happened or failed.
  std::string profile = buildProfile(plan.executable, plan.workdir, plan.storageWrite);
  std::string flag = "-p";
  char* argv[] = {sandbox_exec_.data(), flag.data(), profile.data(),
                  const_cast<char*>(plan.executable.c_str()), nullptr};
  // An empty environment: none of the launcher's variables are passed on.
  char* envp[] = {nullptr};
  // Although memory is shared, the child has its own working directory and descriptor table, so
  // neither chdir nor the flag changes affect the launcher.
  const auto setup = [&]() -> ChildFailure {
    if (::chdir(plan.workdir.c_str()) != 0) return {0, errno};
    // Everything open without close-on-exec is inherited; the brokers are made so.
    for (const int fd : plan.networkDescriptors) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return {0, errno};
    }
    return {};
  };
  const auto started = start_child({sandbox_exec_.c_str(), argv, envp}, setup);
  if (!started) return vorhal::unexpected(start_failure_text(started.error()));
  // The reader keeps its own copy of the path, so it does not depend on this backend staying
  // alive.
  std::string ps = process_status_;
  return std::make_unique<ChildProcess>(
      *started, [ps](pid_t pid) { return query_resident_kib_with_ps(ps, pid); });
}

vorhal::expected<std::uint64_t, std::string> query_resident_kib_with_ps(const std::string& ps,
                                                                        pid_t pid) {
  UniqueFd out_read, out_write;
  if (const int error = make_cloexec_pipe(out_read, out_write); error != 0) {
    return vorhal::unexpected(os_error_text(error));
  }
  std::string pid_text = std::to_string(pid);
  // The empty title after "rss=" suppresses the header line, leaving just the number to parse.
  std::string o = "-o", rss = "rss=", p = "-p";
  char* argv[] = {
      const_cast<char*>(ps.c_str()), o.data(), rss.data(), p.data(), pid_text.data(), nullptr};
  const int out_fd = out_write.get();
  const auto setup = [&]() -> ChildFailure {
    // Standard input empty, standard output captured, the error text ignored.
    const int null = ::open("/dev/null", O_RDWR);
    // dup2 clears close-on-exec on the new descriptor, so the copy at 1 survives the exec while
    // the original pipe end closes with it.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(null, 2) < 0) {
      return {0, errno};
    }
    return {};
  };
  const auto started = start_child({ps.c_str(), argv, environ}, setup);
  // While the launcher held this end open, the read loop below would never see the end of the
  // output.
  out_write.reset();
  if (!started) return vorhal::unexpected(start_failure_text(started.error()));
  std::string output;
  char buf[256];
  for (;;) {
    const ssize_t got = ::read(out_read.get(), buf, sizeof buf);
    if (got > 0) {
      output.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  // Closed before the wait, so that after a failed read a ps still writing gets an error instead
  // of blocking on a full pipe.
  out_read.reset();
  int status;
  while (::waitpid(*started, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit status is not consulted; the text decides. Empty output gives no figure and so the
  // failure message.
  const auto kib = parse_resident_kib(output);
  if (!kib) return vorhal::unexpected(std::string(kUnreadableMemory));
  return *kib;
}

}  // namespace vorhal::sandbox
