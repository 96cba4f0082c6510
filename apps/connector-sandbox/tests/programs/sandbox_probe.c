/* A probe connector for the launcher's tests. It gets no arguments and no environment, so it
 * takes its orders from standard input, one per line, and answers each with one line on standard
 * output: "ok", "err ERRNO" or a report. End of input ends it with status 0. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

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
    } else if (strcmp(cmd, "broker") == 0) {
      broker(atoi(arg));
    } else if (strcmp(cmd, "close") == 0) {
      answer(result(close(atoi(arg))));
    } else if (strcmp(cmd, "alloc") == 0) {
      size_t bytes = (size_t)atoi(arg) << 20;
      char* block = malloc(bytes);
      if (block) memset(block, 1, bytes);
      answer(block ? 0 : ENOMEM);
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
