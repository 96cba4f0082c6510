#include "syscall_filter.h"

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>

#include "syscall_filter_program.h"

namespace vorhal::sandbox {

vorhal::expected<void, std::string> check_syscall_filter_support() {
  // Asks for the one action the filter relies on beyond allow and kill; a kernel without
  // seccomp filters (or older than 4.14) answers ENOSYS or EINVAL.
  std::uint32_t action = SECCOMP_RET_ERRNO;
  if (::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0U, &action) == 0) return {};
  return vorhal::unexpected(std::string(
      "seccomp filters are not available in this kernel; refusing to start the connector "
      "unconfined"));
}

SyscallFilter::SyscallFilter()
    : program_(std::begin(generated::kSyscallFilter), std::end(generated::kSyscallFilter)) {}

int SyscallFilter::load(pid_t connector_pid) {
  for (const unsigned slot : generated::kPidSlots) {
    program_[slot].k = static_cast<std::uint32_t>(connector_pid);
  }
  sock_fprog program{static_cast<unsigned short>(program_.size()), program_.data()};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &program) == 0 ? 0 : errno;
}

}  // namespace vorhal::sandbox
