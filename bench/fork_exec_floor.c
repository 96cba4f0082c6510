/* The least a launcher that stays to watch its connector can cost: fork, exec the program named
 * by its one argument with an empty environment, wait for it. Linked statically, as the launcher
 * is, so that the difference to the launcher is the launcher's own work. */
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const pid_t pid = fork();
  if (pid == 0) {
    char* args[] = {argv[1], 0};
    char* env[] = {0};
    execve(argv[1], args, env);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
