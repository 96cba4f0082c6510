/* Plays /usr/bin/sandbox-exec for the Seatbelt backend's tests on Linux: it checks the command
 * line it gets ("-p", a profile, an executable), an empty environment, shows the profile on
 * standard error between two marker lines, and execs the executable without applying anything. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 4 || strcmp(argv[1], "-p") != 0 || environ[0] != NULL) {
    dprintf(2, "sandbox-exec stand-in: unexpected command line or environment\n");
    return 111;
  }
  dprintf(2, "--- profile ---\n%s--- end ---\n", argv[2]);
  char* connector_argv[] = {argv[3], NULL};
  execve(argv[3], connector_argv, environ);
  dprintf(2, "sandbox-exec stand-in: exec failed\n");
  return 112;
}
