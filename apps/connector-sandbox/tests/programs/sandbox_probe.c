/* A probe connector for the launcher's tests. It gets no arguments and no environment, so it
 * takes its orders from standard input, one per line, and answers each with one line on standard
 * output: "ok", "err ERRNO" or a report. End of input ends it with status 0. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

extern char** environ;

static void answer(int rc) {
  if (rc == 0) {
    dprintf(1, "ok\n");
  } else {
    dprintf(1, "err %d\n", rc);
  }
}

static int result(int rc) {
  return rc < 0 ? errno : 0;
}

static int open_socket(int domain, int type, int protocol) {
  int fd = socket(domain, type, protocol);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

static int tcp_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

static int abstract_connect(const char* name) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  size_t len = strlen(name);
  memcpy(addr.sun_path + 1, name, len);
  int rc = connect(fd, (struct sockaddr*)&addr,
                   (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + len)) == 0
               ? 0
               : errno;
  close(fd);
  return rc;
}

static int abstract_bind(const char* name) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  size_t len = strlen(name);
  memcpy(addr.sun_path + 1, name, len);
  int rc = bind(fd, (struct sockaddr*)&addr,
                (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + len)) == 0
               ? 0
               : errno;
  close(fd);
  return rc;
}

static void broker(int fd) {
  if (write(fd, "ping\n", 5) != 5) {
    answer(errno);
    return;
  }
  char reply[64];
  size_t got = 0;
  while (got < sizeof reply - 1) {
    ssize_t n = read(fd, reply + got, 1);
    if (n <= 0 || reply[got] == '\n') break;
    got += (size_t)n;
  }
  reply[got] = '\0';
  dprintf(1, "reply %s\n", reply);
}

static void report_fds(void) {
  char line[4096] = "fds";
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1)
      snprintf(line + strlen(line), sizeof line - strlen(line), " %d", fd);
  }
  dprintf(1, "%s\n", line);
}

/* A new process by each route; a child that does get created reports nothing and waits to be
 * found: it must not exist at all. */
static int new_process(const char* how) {
  pid_t pid = -1;
  if (strcmp(how, "fork") == 0) {
    pid = fork();
  } else if (strcmp(how, "vfork") == 0) {
    pid = vfork();
    if (pid == 0) _exit(0);
  } else if (strcmp(how, "clone") == 0) {
    pid = (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  } else if (strcmp(how, "clone3") == 0) {
    struct clone_args args = {.exit_signal = SIGCHLD};
    pid = (pid_t)syscall(SYS_clone3, &args, sizeof args);
  } else if (strcmp(how, "spawn") == 0) {
    char* argv[] = {"probe", NULL};
    int rc = posix_spawn(&pid, "/proc/self/exe", NULL, NULL, argv, environ);
    if (rc != 0) return rc;
    waitpid(pid, NULL, 0);
    return 0;
  } else if (strcmp(how, "double-fork") == 0) {
    /* The escape that once outlived every run: a new session, then a grandchild. */
    pid = fork();
    if (pid == 0) {
      setsid();
      if (fork() == 0) {
        for (;;) pause();
      }
      _exit(0);
    }
    if (pid > 0) waitpid(pid, NULL, 0);
    return pid < 0 ? errno : 0;
  } else {
    return EINVAL;
  }
  if (pid < 0) return errno;
  if (pid == 0) {
    for (;;) pause();
  }
  return 0;
}

static void* thread_body(void* arg) {
  if (arg) {
    for (;;) pause();
  }
  return (void*)42;
}

/* A thread that works (joined with its result), or one left blocked for good. */
static int start_thread(int blocked) {
  pthread_t thread;
  int rc = pthread_create(&thread, NULL, thread_body, blocked ? (void*)1 : NULL);
  if (rc != 0 || blocked) return rc;
  void* value = NULL;
  rc = pthread_join(thread, &value);
  return rc != 0 ? rc : (value == (void*)42 ? 0 : EIO);
}

/* A copy of this very program in a memory file, for the routes that would run it from there. */
static int memfd_copy(unsigned flags, int* out) {
  int fd = (int)syscall(SYS_memfd_create, "copy", flags);
  if (fd < 0) return errno;
  int self = open("/proc/self/exe", O_RDONLY);
  if (self < 0) {
    int rc = errno;
    close(fd);
    return rc;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(self, buf, sizeof buf)) > 0) {
    if (write(fd, buf, (size_t)n) != n) break;
  }
  close(self);
  *out = fd;
  return 0;
}

/* Runs another program by one route; answers only when the route is refused. */
static int run_other(const char* route) {
  char* argv[] = {"probe", NULL};
  int fd = -1;
  int rc = 0;
  if (strcmp(route, "memfd") == 0) return memfd_copy(0, &fd) ?: (close(fd), 0);
  if (strcmp(route, "memfd-exec") == 0) return memfd_copy(MFD_EXEC, &fd) ?: (close(fd), 0);
  if ((rc = memfd_copy(MFD_NOEXEC_SEAL, &fd)) != 0) return rc;
  if (strcmp(route, "proc-fd") == 0) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    execve(path, argv, environ);
  } else if (strcmp(route, "execveat") == 0) {
    syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
  } else if (strcmp(route, "fexecve") == 0) {
    fexecve(fd, argv, environ);
  } else if (strcmp(route, "chmod") == 0) {
    /* The seal holds: the memory file cannot be made executable afterwards. */
    rc = fchmod(fd, 0755) == 0 ? 0 : errno;
    close(fd);
    return rc;
  } else {
    errno = EINVAL;
  }
  rc = errno;
  close(fd);
  return rc;
}

/* Sends signal `sig` to `target` by one route ("self" is the connector itself); a call the kernel
 * accepted answers "ok". */
static int send_signal(const char* how, const char* target_text, int sig) {
  pid_t target = strcmp(target_text, "self") == 0 ? getpid() : (pid_t)atoi(target_text);
  if (strcmp(how, "kill") == 0) return result(kill(target, sig));
  if (strcmp(how, "tgkill") == 0) return result((int)syscall(SYS_tgkill, target, target, sig));
  if (strcmp(how, "tkill") == 0) return result((int)syscall(SYS_tkill, target, sig));
  if (strcmp(how, "sigqueue") == 0) {
    union sigval value = {.sival_int = 7};
    return result(sigqueue(target, sig, value));
  }
  if (strcmp(how, "tgsigqueue") == 0) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    return result((int)syscall(SYS_rt_tgsigqueueinfo, target, target, sig, &info));
  }
  if (strcmp(how, "pidfd") == 0) {
    int fd = (int)syscall(SYS_pidfd_open, target, 0);
    if (fd < 0) return errno;
    int rc = result((int)syscall(SYS_pidfd_send_signal, fd, sig, NULL, 0));
    close(fd);
    return rc;
  }
  if (strcmp(how, "setown") == 0) {
    /* The owner of a descriptor gets its SIGIO (or the F_SETSIG signal). */
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return errno;
    int rc = result(fcntl(sv[0], F_SETOWN, target));
    close(sv[0]);
    close(sv[1]);
    return rc;
  }
  if (strcmp(how, "setown-ex") == 0) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return errno;
    struct f_owner_ex owner = {.type = F_OWNER_PID, .pid = target};
    int rc = result(fcntl(sv[0], F_SETOWN_EX, &owner));
    close(sv[0]);
    close(sv[1]);
    return rc;
  }
  return EINVAL;
}

static volatile sig_atomic_t handled_signals;

static void count_signal(int sig) {
  (void)sig;
  ++handled_signals;
}

/* Starts with SIGUSR1 blocked (inherited) and takes it only inside sigsuspend: no signal can slip
 * in between the check and the wait. */
static void* wait_for_signal(void* arg) {
  (void)arg;
  sigset_t open;
  sigemptyset(&open);
  while (handled_signals == 0) sigsuspend(&open);
  return NULL;
}

/* A signal the connector sends itself by one route, caught by a handler: "ok" once it arrived. */
static int signal_self(const char* how) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, NULL) != 0) return errno;
  handled_signals = 0;
  int rc;
  if (strcmp(how, "raise") == 0) {
    rc = raise(SIGUSR1);
  } else if (strcmp(how, "kill") == 0) {
    rc = result(kill(getpid(), SIGUSR1));
  } else if (strcmp(how, "sigqueue") == 0) {
    union sigval value = {.sival_int = 1};
    rc = result(sigqueue(getpid(), SIGUSR1, value));
  } else if (strcmp(how, "pthread_kill") == 0) {
    /* To another thread of its own, which waits for the handler to have run. */
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    pthread_t thread;
    rc = pthread_create(&thread, NULL, wait_for_signal, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (rc != 0) return rc;
    rc = pthread_kill(thread, SIGUSR1);
    if (rc != 0) pthread_cancel(thread); /* sigsuspend is a cancellation point */
    pthread_join(thread, NULL);
    return rc != 0 ? rc : 0;
  } else {
    return EINVAL;
  }
  if (rc != 0) return rc;
  return handled_signals > 0 ? 0 : EAGAIN;
}

/* Tracing another process: attaching without stopping it, and reading its memory. */
static int trace(const char* how, pid_t target) {
  if (strcmp(how, "seize") == 0) {
    int rc = result((int)ptrace(PTRACE_SEIZE, target, NULL, NULL));
    if (rc == 0) ptrace(PTRACE_DETACH, target, NULL, NULL);
    return rc;
  }
  if (strcmp(how, "vm-read") == 0) {
    char buf[16];
    struct iovec local = {buf, sizeof buf};
    struct iovec remote = {(void*)0x400000, sizeof buf};
    return process_vm_readv(target, &local, 1, &remote, 1, 0) < 0 ? errno : 0;
  }
  return EINVAL;
}

/* Touches fresh memory as fast as it can, one store per page in huge-page-sized steps where the
 * kernel gives huge pages, until it is killed or has touched `mib`. After every MiB it records,
 * in the shared file `record_path`, the MiB touched and its peak resident set (getrusage: /proc is
 * out of its reach), so the figure it reached survives its kill. */
static int hog(size_t mib, const char* record_path) {
  int record_fd = open(record_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (record_fd < 0 || ftruncate(record_fd, 4096) != 0) return errno;
  long* record = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, record_fd, 0);
  if (record == MAP_FAILED) return errno;
  const size_t step = (size_t)1 << 20;
  char* memory = mmap(NULL, mib * step, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return errno;
  madvise(memory, mib * step, MADV_HUGEPAGE);
  struct rusage usage;
  for (size_t done = 0; done < mib; ++done) {
    for (size_t page = 0; page < step; page += 4096) memory[done * step + page] = 1;
    getrusage(RUSAGE_SELF, &usage);
    record[1] = usage.ru_maxrss;
    record[0] = (long)done + 1;
  }
  return 0;
}

int main(void) {
  char line[4096];
  size_t len = 0;
  for (;;) {
    /* Read one line byte by byte: no stdio buffering may swallow orders meant for later. */
    char c;
    ssize_t n = read(0, &c, 1);
    if (n <= 0) return 0;
    if (c != '\n') {
      if (len < sizeof line - 1) line[len++] = c;
      continue;
    }
    line[len] = '\0';
    len = 0;
    char* arg = strchr(line, ' ');
    if (arg) *arg++ = '\0';
    const char* cmd = line;
    if (strcmp(cmd, "env") == 0) {
      int count = 0;
      for (char** e = environ; *e; ++e) ++count;
      char cwd[4096];
      if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "?");
      dprintf(1, "env %d %s\n", count, cwd);
    } else if (strcmp(cmd, "fds") == 0) {
      report_fds();
    } else if (strcmp(cmd, "nnp") == 0) {
      dprintf(1, "nnp %d\n", prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    } else if (strcmp(cmd, "pid") == 0) {
      dprintf(1, "pid %d\n", (int)getpid());
    } else if (strcmp(cmd, "read") == 0) {
      int fd = open(arg, O_RDONLY);
      char b;
      answer(fd < 0 ? errno : (read(fd, &b, 1) < 0 ? errno : 0));
      if (fd >= 0) close(fd);
    } else if (strcmp(cmd, "list") == 0) {
      DIR* dir = opendir(arg);
      answer(dir ? 0 : errno);
      if (dir) closedir(dir);
    } else if (strcmp(cmd, "write") == 0) {
      int fd = open(arg, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      answer(fd < 0 ? errno : (write(fd, "x", 1) == 1 ? 0 : errno));
      if (fd >= 0) close(fd);
    } else if (strcmp(cmd, "mkdir") == 0) {
      answer(result(mkdir(arg, 0755)));
    } else if (strcmp(cmd, "exec") == 0) {
      char* argv[] = {arg, "-c", "echo escaped", NULL};
      execve(arg, argv, environ);
      answer(errno);
    } else if (strcmp(cmd, "tcp") == 0) {
      answer(tcp_connect(atoi(arg)));
    } else if (strcmp(cmd, "udp") == 0) {
      answer(open_socket(AF_INET, SOCK_DGRAM, 0));
    } else if (strcmp(cmd, "tcp6") == 0) {
      answer(open_socket(AF_INET6, SOCK_STREAM, 0));
    } else if (strcmp(cmd, "raw") == 0) {
      answer(open_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    } else if (strcmp(cmd, "netlink") == 0) {
      answer(open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
    } else if (strcmp(cmd, "unix") == 0) {
      answer(open_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    } else if (strcmp(cmd, "unix-dgram") == 0) {
      answer(open_socket(AF_UNIX, SOCK_DGRAM, 0));
    } else if (strcmp(cmd, "socketpair") == 0) {
      int sv[2];
      int rc = socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 ? 0 : errno;
      if (rc == 0) {
        close(sv[0]);
        close(sv[1]);
      }
      answer(rc);
    } else if (strcmp(cmd, "abstract") == 0) {
      answer(abstract_connect(arg));
    } else if (strcmp(cmd, "bind-abstract") == 0) {
      answer(abstract_bind(arg));
    } else if (strcmp(cmd, "io_uring") == 0) {
      char params[120] = {0};
      long fd = syscall(SYS_io_uring_setup, 1, params);
      answer(fd < 0 ? errno : 0);
      if (fd >= 0) close((int)fd);
    } else if (strcmp(cmd, "kill") == 0) {
      answer(result(kill(atoi(arg), SIGCONT)));
    } else if (strcmp(cmd, "send") == 0) {
      /* send HOW TARGET SIGNAL */
      char how[32], target[32];
      int sig = 0;
      answer(arg && sscanf(arg, "%31s %31s %d", how, target, &sig) == 3
                 ? send_signal(how, target, sig)
                 : EINVAL);
    } else if (strcmp(cmd, "self-signal") == 0) {
      answer(signal_self(arg));
    } else if (strcmp(cmd, "trace") == 0) {
      char how[32];
      int target = 0;
      answer(arg && sscanf(arg, "%31s %d", how, &target) == 2 ? trace(how, target) : EINVAL);
    } else if (strcmp(cmd, "tiocsti") == 0) {
      /* Pushes one byte into the input of the terminal on descriptor `arg`. */
      char byte = '#';
      answer(result(ioctl(atoi(arg), TIOCSTI, &byte)));
    } else if (strcmp(cmd, "truncate") == 0) {
      answer(result(truncate(arg, 0)));
    } else if (strcmp(cmd, "open-trunc") == 0) {
      /* Opening for reading only with O_TRUNC truncates all the same. */
      int fd = open(arg, O_RDONLY | O_TRUNC);
      answer(fd < 0 ? errno : 0);
      if (fd >= 0) close(fd);
    } else if (strcmp(cmd, "rename") == 0) {
      char* to = strchr(arg, ' ');
      if (to) *to++ = '\0';
      answer(to ? result(rename(arg, to)) : EINVAL);
    } else if (strcmp(cmd, "abort") == 0) {
      abort();
    } else if (strcmp(cmd, "broker") == 0) {
      broker(atoi(arg));
    } else if (strcmp(cmd, "close") == 0) {
      answer(result(close(atoi(arg))));
    } else if (strcmp(cmd, "alloc") == 0) {
      size_t bytes = (size_t)atoi(arg) << 20;
      char* block = malloc(bytes);
      if (block) memset(block, 1, bytes);
      answer(block ? 0 : ENOMEM);
    } else if (strcmp(cmd, "process") == 0) {
      answer(new_process(arg));
    } else if (strcmp(cmd, "thread") == 0) {
      answer(start_thread(0));
    } else if (strcmp(cmd, "blocked-thread") == 0) {
      answer(start_thread(1));
    } else if (strcmp(cmd, "run-other") == 0) {
      answer(run_other(arg));
    } else if (strcmp(cmd, "reexec") == 0) {
      /* The connector's own file may run again: the new image goes on reading orders. */
      char* argv[] = {arg, NULL};
      execve(arg, argv, environ);
      answer(errno);
    } else if (strcmp(cmd, "hog") == 0) {
      char* file = strchr(arg, ' ');
      if (file) *file++ = '\0';
      answer(file ? hog((size_t)atol(arg), file) : EINVAL);
    } else if (strcmp(cmd, "sleep") == 0) {
      for (;;) pause();
    } else if (strcmp(cmd, "exit") == 0) {
      _exit(atoi(arg));
    } else if (strcmp(cmd, "signal") == 0) {
      signal(atoi(arg), SIG_DFL);
      raise(atoi(arg));
    } else {
      dprintf(1, "unknown %s\n", cmd);
    }
  }
}
