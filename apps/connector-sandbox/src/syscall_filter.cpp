#include "syscall_filter.h"

#include <seccomp.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "os_error.h"

namespace vorhal::sandbox {
namespace {

// socket() and socketpair() type argument without SOCK_NONBLOCK and SOCK_CLOEXEC.
constexpr scmp_datum_t kSocketTypeMask = 0xf;

int deny_socket_calls(scmp_filter_ctx ctx, int syscall) {
  const uint32_t deny = SCMP_ACT_ERRNO(EACCES);
  // Only Unix sockets: no TCP, UDP, raw, packet or netlink socket of its own.
  // Comparisons spelled out: the SCMP_A0 macros are C compound literals.
  const scmp_arg_cmp not_unix{0, SCMP_CMP_NE, AF_UNIX, 0};
  if (int rc = seccomp_rule_add_array(ctx, deny, syscall, 1, &not_unix); rc != 0) return rc;
  // A datagram socket can send to any named socket by address (the system log, a bus) without a
  // connect, so only stream and seqpacket types, which ignore or refuse a destination, remain.
  for (const int type : {SOCK_DGRAM, SOCK_RAW, SOCK_RDM, SOCK_PACKET}) {
    const scmp_arg_cmp of_type{1, SCMP_CMP_MASKED_EQ, kSocketTypeMask,
                               static_cast<scmp_datum_t>(type)};
    if (int rc = seccomp_rule_add_array(ctx, deny, syscall, 1, &of_type); rc != 0) return rc;
  }
  return 0;
}

int build_rules(scmp_filter_ctx ctx) {
  if (int rc = deny_socket_calls(ctx, SCMP_SYS(socket)); rc != 0) return rc;
  if (int rc = deny_socket_calls(ctx, SCMP_SYS(socketpair)); rc != 0) return rc;
  // Landlock does not cover connecting to a named Unix socket (a container runtime's, a bus),
  // and the inherited brokers are connected already. Binding a name (an abstract one needs no
  // file) would let an outside process reach in instead.
  for (const int call : {SCMP_SYS(connect), SCMP_SYS(bind)}) {
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), call, 0); rc != 0) return rc;
  }
  // io_uring can create and connect sockets without the socket() and connect() calls above.
  for (const int call :
       {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), call, 0); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

vorhal::expected<SyscallFilter, std::string> SyscallFilter::build() {
  // Calls of a foreign architecture (32-bit compat, x32) hit the default bad-arch action: kill.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    return vorhal::unexpected(std::string("could not create the system call filter"));
  }
  if (const int rc = build_rules(ctx); rc != 0) {
    seccomp_release(ctx);
    return vorhal::unexpected("could not build the system call filter: " + os_error_text(-rc));
  }
  return SyscallFilter(ctx);
}

SyscallFilter::SyscallFilter(SyscallFilter&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

SyscallFilter::~SyscallFilter() {
  if (context_ != nullptr) seccomp_release(static_cast<scmp_filter_ctx>(context_));
}

int SyscallFilter::load() const {
  const int rc = seccomp_load(static_cast<scmp_filter_ctx>(context_));
  return rc == 0 ? 0 : -rc;
}

}  // namespace vorhal::sandbox
