#include "landlock_backend.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "elf_interpreter.h"
#include "landlock_ruleset.h"
#include "os_error.h"
#include "process.h"
#include "syscall_filter.h"

namespace vorhal::sandbox {
namespace {

enum Step : int { kConfine = 1, kExec = 2 };

}  // namespace

vorhal::expected<std::unique_ptr<WatchedProcess>, std::string> LandlockBackend::start(
    const StartPlan& plan) {
  const auto landlock_plan = landlock::plan_for_abi(landlock::abi_version());
  if (!landlock_plan) return vorhal::unexpected(landlock_plan.error());
  const auto filter = SyscallFilter::build();
  if (!filter) return vorhal::unexpected(filter.error());
  const landlock::Grants grants{plan.executable, elf_interpreter(plan.executable), plan.workdir,
                                plan.storageWrite};
  const auto ruleset = landlock::build_ruleset(*landlock_plan, grants);
  if (!ruleset) return vorhal::unexpected(ruleset.error());

  std::string executable = plan.executable;
  char* argv[] = {executable.data(), nullptr};
  char* envp[] = {nullptr};
  const pid_t launcher = ::getpid();
  const auto started = start_child([&]() -> ChildFailure {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return {kConfine, errno};
    // The launcher may have died before the death signal was armed; then nobody would kill us.
    if (::getppid() != launcher) ::_exit(127);
    if (::chdir(plan.workdir.c_str()) != 0) return {kConfine, errno};
    if (const int error = prepare_inherited_descriptors(
            [&](int fd) { return plan.networkDescriptors.contains(fd); }, 128);
        error != 0) {
      return {kConfine, error};
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return {kConfine, errno};
    if (const int error = landlock::restrict_self(*ruleset); error != 0) return {kConfine, error};
    if (const int error = filter->load(); error != 0) return {kConfine, error};
    ::execve(executable.c_str(), argv, envp);
    return {kExec, errno};
  });
  ::close(*ruleset);
  if (!started) {
    const ChildFailure& failure = started.error();
    if (failure.step == kConfine) {
      return vorhal::unexpected("could not confine the connector: " + os_error_text(failure.error));
    }
    return vorhal::unexpected(os_error_text(failure.error));
  }
  return std::make_unique<ChildProcess>(*started, read_proc_resident_kib);
}

std::optional<std::uint64_t> parse_proc_status_rss(std::string_view status) {
  constexpr std::string_view kKey = "VmRSS:";
  constexpr std::string_view kKeyLine = "\nVmRSS:";
  std::size_t at;
  if (status.starts_with(kKey)) {
    at = kKey.size();
  } else if (const std::size_t line = status.find(kKeyLine); line != std::string_view::npos) {
    at = line + kKeyLine.size();
  } else {
    return std::nullopt;
  }
  const std::size_t end = status.find('\n', at);
  std::string_view value = status.substr(at, end == std::string_view::npos ? end : end - at);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (!value.ends_with(" kB")) return std::nullopt;
  value.remove_suffix(3);
  std::uint64_t kib = 0;
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    if (c < '0' || c > '9' || kib > (UINT64_MAX - 9) / 10) return std::nullopt;
    kib = kib * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return kib;
}

vorhal::expected<std::uint64_t, std::string> read_proc_resident_kib(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vorhal::unexpected(os_error_text(errno));
  std::string status;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      status.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  if (const auto kib = parse_proc_status_rss(status)) return *kib;
  // A process that is exiting has given up its address space (and with it the VmRSS line) a
  // moment before it can be waited for: it holds no memory, and the next poll sees its end.
  if (status.starts_with("Name:") && status.find("\nState:") != std::string::npos) return 0;
  return vorhal::unexpected(std::string(kUnreadableMemory));
}

}  // namespace vorhal::sandbox
