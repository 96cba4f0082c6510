/* The floor for the session benchmark: the least a host can do with a streaming connector. It
 * starts the connector with pipes on its standard input and output, writes one initialize line,
 * and answers every observation line with the same fixed receipt line, flushing once per line;
 * after COUNT receipts it asks the connector to stop and waits for its exit.
 *
 * usage: floor_host CONNECTOR COUNT
 * Prints "wall_ns cpu_ns" of this process (start to reaped connector) on standard output. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char kInitialize[] =
    "{\"type\":\"host.initialize\",\"sessionId\":\"s\",\"protocolVersion\":1,"
    "\"expectedIdentity\":{\"packageId\":\"p\",\"packageVersion\":\"1\",\"manifestDigest\":\"m\","
    "\"contributionId\":\"c\",\"executableDigest\":\"e\"},"
    "\"observationProtocols\":[{\"type\":\"weather.reading\",\"contractVersion\":1,"
    "\"payloadSchemaDigest\":\"d\"}],"
    "\"configuration\":{\"script\":[{\"op\":\"hello\"},{\"op\":\"status\",\"status\":\"ready\"},"
    "{\"op\":\"observations\",\"count\":%ld,\"receipts\":\"stream\","
    "\"payload\":{\"celsius\":21.5}},"
    "{\"op\":\"readUntil\",\"type\":\"host.stop\"},{\"op\":\"status\",\"status\":\"stopped\"},"
    "{\"op\":\"exit\",\"code\":0}]},"
    "\"grantedResources\":[],\"networkBrokers\":[],\"limits\":{}}\n";
static const char kReceipt[] =
    "{\"type\":\"host.observation.receipt\",\"sessionId\":\"s\",\"sourceEventId\":\"x\","
    "\"disposition\":\"spooled\"}\n";
static const char kStop[] =
    "{\"type\":\"host.stop\",\"sessionId\":\"s\",\"reason\":\"Vorhal test boundary reached\"}\n";

static long long ns(const struct timespec* t) {
  return t->tv_sec * 1000000000LL + t->tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const long count = atol(argv[2]);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);

  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 70;
  const pid_t pid = fork();
  if (pid < 0) return 70;
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[0]);
    close(to_child[1]);
    close(from_child[0]);
    close(from_child[1]);
    char* const child_argv[] = {argv[1], NULL};
    char* const empty_env[] = {NULL};
    execve(argv[1], child_argv, empty_env);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* to = fdopen(to_child[1], "w");
  FILE* from = fdopen(from_child[0], "r");
  fprintf(to, kInitialize, count);
  fflush(to);

  char* line = NULL;
  size_t capacity = 0;
  long receipts = 0;
  while (getline(&line, &capacity, from) > 0) {
    if (strstr(line, "\"connector.observation\"")) {
      fputs(kReceipt, to);
      fflush(to);
      if (++receipts == count) {
        fputs(kStop, to);
        fflush(to);
      }
    } else if (strstr(line, "\"stopped\"")) {
      break;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const long long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
  printf("%lld %lld\n", ns(&end) - ns(&start), cpu);
  free(line);
  return receipts == count && status == 0 ? 0 : 1;
}
