// Start cost of connector-sandbox against a direct exec of the same trivial connector, and the
// watchdog's own CPU time while a connector idles. Measures of a start: a whole run of a static
// `int main(){return 0;}` (fork, exec, exit, wait) in wall time and in CPU time (the `cpu_us`
// counter: the run's processes together, from wait4), the same through the bare fork-exec-wait
// program every watching launcher pays at least, and the time until /bin/cat echoes its first
// byte. Every iteration is one run; the benchmarks are interleaved at random and the median of the
// single runs is what counts:
//   build-bench/bench/sandbox_start_bench --benchmark_repetitions=300
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (one command line). On a machine busy with other work, prefix `chrt -f 10` (root): the runs and
// their children then do not queue behind other processes, which otherwise dominates the figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kLauncher = CONNECTOR_SANDBOX;

const std::string& workdir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/sandbox-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { ::rmdir(workdir().c_str()); });
    return pattern;
  }();
  return dir;
}

// Starts `argv` with an empty environment and `stdin_fd` as standard input (stdout and stderr on
// the null device unless `stdout_fd` is given), as the harness starts the launcher.
pid_t start(std::vector<std::string> argv, int stdin_fd, int stdout_fd = -1) {
  std::vector<char*> words;
  for (auto& word : argv) words.push_back(word.data());
  words.push_back(nullptr);
  char* envp[] = {nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(stdin_fd >= 0 ? stdin_fd : null, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : null, 1);
    ::dup2(null, 2);
    ::execve(words[0], words.data(), envp);
    ::_exit(127);
  }
  return pid;
}

// The wait status; `cpu_us` gets the CPU time of the process and of everything it waited for.
int run(const std::vector<std::string>& argv, double& cpu_us) {
  int status = 0;
  rusage usage{};
  ::wait4(start(argv, -1), &status, 0, &usage);
  cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return status;
}

void time_runs(benchmark::State& state, const std::vector<std::string>& argv) {
  double cpu_total = 0;
  for (auto _ : state) {
    double cpu_us = 0;
    const auto begin = std::chrono::steady_clock::now();
    const int status = run(argv, cpu_us);
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) state.SkipWithError("the connector did not exit with status 0");
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    cpu_total += cpu_us;
  }
  state.counters["cpu_us"] = cpu_total / static_cast<double>(state.iterations());
}

// Until the connector answers: /bin/cat finds a byte waiting on its standard input and echoes
// it, so the time to that echo is the time until a started connector talks to the harness.
void time_first_answers(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    if (::write(in[1], "x", 1) != 1) std::abort();
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = start(argv, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    char echo;
    const bool answered = ::read(out[0], &echo, 1) == 1;
    const auto end = std::chrono::steady_clock::now();
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!answered || status != 0) state.SkipWithError("the connector did not answer and end");
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

std::vector<std::string> through_sandbox(const std::string& connector) {
  return {kLauncher, "--workdir", workdir(), "--memory-mib", "128", "--", connector};
}

void BM_DirectExec(benchmark::State& state) {
  time_runs(state, {TRIVIAL_CONNECTOR});
}
void BM_ThroughForkExecFloor(benchmark::State& state) {
  time_runs(state, {FORK_EXEC_FLOOR, TRIVIAL_CONNECTOR});
}
void BM_ThroughSandbox(benchmark::State& state) {
  time_runs(state, through_sandbox(TRIVIAL_CONNECTOR));
}
void BM_DirectFirstAnswer(benchmark::State& state) {
  time_first_answers(state, {"/bin/cat"});
}
void BM_SandboxFirstAnswer(benchmark::State& state) {
  time_first_answers(state, through_sandbox("/bin/cat"));
}

// Time a process has spent on a CPU, in nanoseconds (finer than the clock ticks of /proc/PID/stat).
double cpu_ns(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  double on_cpu = 0;
  schedstat >> on_cpu;
  return on_cpu;
}

// The launcher watches /bin/cat, which idles on an open pipe; its own CPU over the idle period is
// the watchdog's cost. Arguments: seconds idle, memory limit in MiB (the lower the limit, the more
// often the watchdog looks).
void BM_WatchdogIdleCpu(benchmark::State& state) {
  const auto idle = std::chrono::seconds(state.range(0));
  const std::string memory = std::to_string(state.range(1));
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    const pid_t launcher = start(
        {kLauncher, "--workdir", workdir(), "--memory-mib", memory, "--", "/bin/cat"}, pipe_fds[0]);
    ::close(pipe_fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the start
    const double before = cpu_ns(launcher);
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(idle);
    const double after = cpu_ns(launcher);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ::close(pipe_fds[1]);  // cat sees the end of its input and exits
    int status = 0;
    ::waitpid(launcher, &status, 0);
    state.SetIterationTime(seconds);
    state.counters["watchdog_cpu_percent"] = 100.0 * (after - before) / 1e9 / seconds;
  }
}

BENCHMARK(BM_DirectExec)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThroughForkExecFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThroughSandbox)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectFirstAnswer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxFirstAnswer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WatchdogIdleCpu)
    ->Args({5, 64})
    ->Args({5, 128})
    ->Args({5, 1024})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
