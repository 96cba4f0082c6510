#include "syscall_filter.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

int load_syscall_filter() {
  sock_fprog program{static_cast<unsigned short>(sizeof generated::kSyscallFilter /
                                                 sizeof generated::kSyscallFilter[0]),
                     const_cast<sock_filter*>(generated::kSyscallFilter)};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &program) == 0 ? 0 : errno;
}

}  // namespace vorhal::sandbox
