// Build-time generator of the launcher's seccomp program. libseccomp turns the rules below into a
// classic BPF program once, here; the launcher only hands the finished instructions to the kernel,
// so it neither links libseccomp nor compiles the same rules again at every start.
//
// Usage: syscall_filter_gen OUTPUT_HEADER
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/memfd.h>
#include <linux/sched.h>
#include <linux/sockios.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U  // Linux 6.3
#endif

// The connector's pid is not known when this program is built. The rules compare with this
// stand-in, and the launcher writes the pid over it (at the instructions listed in the header)
// in the child, just before it loads the program: the rules stay fixed here, and no filter is
// compiled at start. Above pid_max's ceiling (2^22), so it is never a real pid.
constexpr scmp_datum_t kPidPlaceholder = 0x7e5a1d00;

// Compares the low 32 bits only: the kernel reads these arguments as 32-bit numbers, so bits
// above them must not be able to dodge a rule.
constexpr scmp_datum_t kLow32 = 0xffffffff;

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

// One process: threads yes, processes no. Refusals are ordinary error returns, so a connector
// (or a library inside it) that tries to fork sees EPERM and can carry on without a child.
int deny_new_processes(scmp_filter_ctx ctx) {
  const uint32_t deny = SCMP_ACT_ERRNO(EPERM);
  for (const int call : {SCMP_SYS(fork), SCMP_SYS(vfork)}) {
    if (int rc = seccomp_rule_add(ctx, deny, call, 0); rc != 0) return rc;
  }
  // A clone without CLONE_THREAD is a new process (the kernel insists that a thread shares the
  // address space and signal handlers, so CLONE_THREAD alone decides).
  const scmp_arg_cmp no_thread{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};
  if (int rc = seccomp_rule_add_array(ctx, deny, SCMP_SYS(clone), 1, &no_thread); rc != 0) {
    return rc;
  }
  // clone3 passes its flags in memory, out of a filter's sight. ENOSYS makes glibc and other
  // threading libraries fall back to clone, which the rule above can judge.
  return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
}

// Nothing but the connector executes. Landlock judges every file that has a path, but a memory
// file lives on an internal mount it does not cover: only a memfd sealed against execution may be
// created, and execveat, which runs a descriptor as it is, is refused (execve through
// /proc/self/fd/N still resolves to a file Landlock or the seal judges).
int deny_other_programs(scmp_filter_ctx ctx) {
  const scmp_arg_cmp executable{1, SCMP_CMP_MASKED_EQ, MFD_NOEXEC_SEAL, 0};
  if (int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(memfd_create), 1,
                                      &executable);
      rc != 0) {
    return rc;
  }
  return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(execveat), 0);
}

// Signals stay inside the connector. Whatever the kernel's Landlock can scope, the connector
// runs as the user who runs the harness, and the kernel lets a process signal every process of
// its user: without these rules kill(-1, SIGKILL) would end the harness, the author's shell and
// everything else they own. Sending is allowed only to the connector's own process (kill,
// rt_sigqueueinfo), its own thread group (tgkill, rt_tgsigqueueinfo: the kernel checks that the
// thread belongs to that group) and its own main thread (tkill). That keeps raise, abort and
// pthread_kill working. kill(0) and kill(-pgid) name a process group the connector shares
// with its launcher, so they are refused like any other target. pidfd_send_signal names its
// target by a descriptor, out of a filter's sight. The comparisons are 64-bit: stray upper bits
// only ever make a call fail.
int deny_signals_outside(scmp_filter_ctx ctx) {
  const uint32_t deny = SCMP_ACT_ERRNO(EPERM);
  const scmp_arg_cmp not_self{0, SCMP_CMP_NE, kPidPlaceholder, 0};
  for (const int call : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(tkill),
                         SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    if (int rc = seccomp_rule_add_array(ctx, deny, call, 1, &not_self); rc != 0) return rc;
  }
  if (int rc = seccomp_rule_add(ctx, deny, SCMP_SYS(pidfd_send_signal), 0); rc != 0) return rc;
  // A descriptor's owner receives SIGIO, or any signal F_SETSIG picks, when the descriptor turns
  // ready: the owner may be the connector itself only. F_SETOWN_EX and the ioctls that set an
  // owner pass it in memory, out of sight, so they are refused.
  const scmp_arg_cmp set_owner[] = {{1, SCMP_CMP_MASKED_EQ, kLow32, F_SETOWN},
                                    {2, SCMP_CMP_NE, kPidPlaceholder, 0}};
  if (int rc = seccomp_rule_add_array(ctx, deny, SCMP_SYS(fcntl), 2, set_owner); rc != 0) {
    return rc;
  }
  const scmp_arg_cmp set_owner_ex{1, SCMP_CMP_MASKED_EQ, kLow32, F_SETOWN_EX};
  if (int rc = seccomp_rule_add_array(ctx, deny, SCMP_SYS(fcntl), 1, &set_owner_ex); rc != 0) {
    return rc;
  }
  // A terminal among the standard streams (a launcher started by hand) would take typed input
  // from the connector, which its shell then runs: TIOCSTI pushes bytes into the input queue,
  // TIOCLINUX can paste on a virtual console. Landlock's device ioctl rules do not cover
  // descriptors opened before the confinement.
  for (const scmp_datum_t request : {scmp_datum_t{FIOSETOWN}, scmp_datum_t{SIOCSPGRP},
                                     scmp_datum_t{TIOCSTI}, scmp_datum_t{TIOCLINUX}}) {
    const scmp_arg_cmp refused{1, SCMP_CMP_MASKED_EQ, kLow32, request};
    if (int rc = seccomp_rule_add_array(ctx, deny, SCMP_SYS(ioctl), 1, &refused); rc != 0) {
      return rc;
    }
  }
  return 0;
}

// Truncation by path. Landlock judges it only from ABI 3 (6.2); before that truncate(2) and an
// open with O_TRUNC for reading only (which truncates all the same) cut any file the user may
// write, wherever it is. Opening with O_TRUNC for writing needs Landlock's write right on every
// ABI, and ftruncate needs a descriptor opened for writing. openat2 passes its flags in memory:
// ENOSYS, as for clone3, and callers use openat instead. The rules hold on every kernel, so a
// connector behaves the same on a new kernel as on the oldest one we accept.
int deny_truncation_by_path(scmp_filter_ctx ctx) {
  const uint32_t deny = SCMP_ACT_ERRNO(EACCES);
  if (int rc = seccomp_rule_add(ctx, deny, SCMP_SYS(truncate), 0); rc != 0) return rc;
  constexpr scmp_datum_t kTruncMode = O_ACCMODE | O_TRUNC;
  // The access modes that do not ask to write: O_RDONLY, and 3 (no access at all, for ioctls).
  for (const scmp_datum_t mode : {scmp_datum_t{O_RDONLY}, scmp_datum_t{O_ACCMODE}}) {
    const scmp_arg_cmp open_flags{1, SCMP_CMP_MASKED_EQ, kTruncMode, mode | O_TRUNC};
    if (int rc = seccomp_rule_add_array(ctx, deny, SCMP_SYS(open), 1, &open_flags); rc != 0) {
      return rc;
    }
    const scmp_arg_cmp openat_flags{2, SCMP_CMP_MASKED_EQ, kTruncMode, mode | O_TRUNC};
    if (int rc = seccomp_rule_add_array(ctx, deny, SCMP_SYS(openat), 1, &openat_flags); rc != 0) {
      return rc;
    }
  }
  return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0);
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
  if (int rc = deny_new_processes(ctx); rc != 0) return rc;
  if (int rc = deny_signals_outside(ctx); rc != 0) return rc;
  if (int rc = deny_truncation_by_path(ctx); rc != 0) return rc;
  return deny_other_programs(ctx);
}

int fail(const char* what, int rc) {
  std::fprintf(stderr, "syscall_filter_gen: %s: %s\n", what, std::strerror(rc < 0 ? -rc : rc));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: syscall_filter_gen OUTPUT_HEADER\n");
    return 2;
  }
  // Calls of a foreign architecture (32-bit compat, x32) hit the default bad-arch action: kill.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return fail("seccomp_init", ENOMEM);
  if (const int rc = build_rules(ctx); rc != 0) return fail("rules", rc);
  std::FILE* scratch = std::tmpfile();
  if (scratch == nullptr) return fail("tmpfile", errno);
  if (const int rc = seccomp_export_bpf(ctx, fileno(scratch)); rc != 0) return fail("export", rc);
  seccomp_release(ctx);
  std::rewind(scratch);
  std::vector<unsigned char> bytes;
  for (int c; (c = std::fgetc(scratch)) != EOF;) bytes.push_back(static_cast<unsigned char>(c));
  std::fclose(scratch);
  if (bytes.empty() || bytes.size() % 8 != 0) return fail("export", EINVAL);

  // Every instruction that carries the stand-in must be a comparison with it, and there must be
  // some: otherwise the launcher would load a program that compares with the wrong pid.
  std::vector<std::size_t> pid_slots;
  for (std::size_t at = 0; at < bytes.size(); at += 8) {
    sock_filter insn;
    std::memcpy(&insn, bytes.data() + at, sizeof insn);
    if (insn.k != kPidPlaceholder) continue;
    if (insn.code != (BPF_JMP | BPF_JEQ | BPF_K)) return fail("pid comparison", EINVAL);
    pid_slots.push_back(at / 8);
  }
  if (pid_slots.empty()) return fail("pid comparison", ENOENT);

  std::string text =
      "// Generated by syscall_filter_gen from filter/syscall_filter_gen.cpp; do not edit.\n"
      "#pragma once\n#include <linux/filter.h>\n\n"
      "namespace vorhal::sandbox::generated {\n"
      "inline constexpr sock_filter kSyscallFilter[] = {\n";
  for (std::size_t at = 0; at < bytes.size(); at += 8) {
    sock_filter insn;
    std::memcpy(&insn, bytes.data() + at, sizeof insn);
    char line[96];
    std::snprintf(line, sizeof line, "    {0x%04x, %u, %u, 0x%08xU},\n", insn.code, insn.jt,
                  insn.jf, insn.k);
    text += line;
  }
  text += "};\n// Instructions that compare with the connector's pid, written at start.\n";
  text += "inline constexpr unsigned kPidSlots[] = {";
  for (std::size_t i = 0; i < pid_slots.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(pid_slots[i]);
  }
  text += "};\n}  // namespace vorhal::sandbox::generated\n";
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return fail(argv[1], errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) return fail(argv[1], errno);
  return 0;
}
