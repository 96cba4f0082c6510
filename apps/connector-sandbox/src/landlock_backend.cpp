#include "landlock_backend.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <vector>

#include "command_line.h"
#include "common/os_error.h"
#include "elf_interpreter.h"
#include "landlock_ruleset.h"
#include "process.h"
#include "syscall_filter.h"

namespace vorhal::sandbox {
namespace {

enum Step : int { kConfine = 1, kExec = 2 };

}  // namespace

LandlockBackend::LandlockBackend(int abi_cap) : abi_cap_(abi_cap) {}

vorhal::expected<std::unique_ptr<WatchedProcess>, std::string> LandlockBackend::start(
    const StartPlan& plan) {
  const int abi = std::min(landlock::abi_version(), abi_cap_);
  const auto landlock_plan = landlock::plan_for_abi(abi);
  if (!landlock_plan) return vorhal::unexpected(landlock_plan.error());
  if (auto filter = check_syscall_filter_support(); !filter) {
    return vorhal::unexpected(std::move(filter).error());
  }
  const landlock::Grants grants{plan.executable, elf_interpreter(plan.executable), plan.workdir,
                                plan.storageWrite};
  const auto ruleset = landlock::build_ruleset(*landlock_plan, grants);
  if (!ruleset) return vorhal::unexpected(ruleset.error());

  // Everything the child uses is made here: it borrows this process's memory and may not
  // allocate.
  SyscallFilter filter;
  const std::vector<int> keep(plan.networkDescriptors.begin(), plan.networkDescriptors.end());
  std::string executable = plan.executable;
  char* argv[] = {executable.data(), nullptr};
  char* envp[] = {nullptr};
  const pid_t launcher = ::getpid();
  const auto setup = [&]() -> ChildFailure {
    // With fork refused below, the death signal covers everything the connector is: threads of
    // one process, which SIGKILL ends together.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return {kConfine, errno};
    // The launcher may have died before the death signal was armed; then nobody would kill us.
    if (::getppid() != launcher) ::_exit(127);
    if (::chdir(plan.workdir.c_str()) != 0) return {kConfine, errno};
    if (const int error = prepare_inherited_descriptors(keep); error != 0) {
      return {kConfine, error};
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return {kConfine, errno};
    if (const int error = landlock::restrict_self(ruleset->get()); error != 0) {
      return {kConfine, error};
    }
    // The pid is this child's, and stays the connector's across its exec (and any exec of its
    // own file later): the filter's signal rules compare with it.
    if (const int error = filter.load(::getpid()); error != 0) return {kConfine, error};
    return {};
  };
  const auto started = start_child({executable.c_str(), argv, envp, kExec}, setup);
  if (!started) {
    const ChildFailure& failure = started.error();
    if (failure.step == kUnreportedStep) {
      return vorhal::unexpected(
          std::string("could not confine the connector: its set-up ended without a report"));
    }
    if (failure.step == kConfine) {
      return vorhal::unexpected("could not confine the connector: " + os_error_text(failure.error));
    }
    return vorhal::unexpected(os_error_text(failure.error));
  }
  auto statm = std::make_shared<ResidentSetReader>(*started);
  return std::make_unique<ChildProcess>(
      *started, [statm](pid_t) { return statm->read(); }, adaptive_poll_interval);
}

std::optional<std::uint64_t> parse_proc_statm_resident_pages(std::string_view statm) {
  // "size resident shared text lib data dt", in pages.
  const std::size_t space = statm.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view value = statm.substr(space + 1);
  value = value.substr(0, value.find_first_of(" \n"));
  if (value.empty()) return std::nullopt;
  std::uint64_t pages = 0;
  for (const char c : value) {
    if (c < '0' || c > '9' || pages > (UINT64_MAX - 9) / 10) return std::nullopt;
    pages = pages * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return pages;
}

ResidentSetReader::ResidentSetReader(pid_t pid)
    : statm_(::open(("/proc/" + std::to_string(pid) + "/statm").c_str(), O_RDONLY | O_CLOEXEC)),
      open_error_(statm_ ? 0 : errno),
      page_kib_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024) {}

vorhal::expected<std::uint64_t, std::string> ResidentSetReader::read() {
  if (!statm_) return vorhal::unexpected(os_error_text(open_error_));
  // The file stays open: one pread per look, which keeps a look every few milliseconds cheap.
  char text[256];
  ssize_t got;
  do {
    got = ::pread(statm_.get(), text, sizeof text - 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return vorhal::unexpected(os_error_text(errno));
  // A process that is exiting has given up its address space a moment before it can be waited
  // for and reads as all zeros: it holds no memory, and the next poll sees its end.
  const auto pages = parse_proc_statm_resident_pages(std::string_view(text, got));
  if (!pages) return vorhal::unexpected(std::string(kUnreadableMemory));
  return *pages * page_kib_;
}

}  // namespace vorhal::sandbox
