// Child processes on the Asio runtime: start with exactly the descriptors we choose, wait for the
// exit without blocking a worker thread, and never leave a child behind.
//
// A child starts with an empty environment, a pipe on its standard input and one on its standard
// output, the null device on standard error, and, besides those three, only the descriptors the
// caller lists. Every other descriptor of this process is closed at exec, whatever its own
// close-on-exec flag says. The exit is watched through a pidfd registered with the io_context.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/deadline.h"
#include "support/expected.h"

namespace vorhal {

// A descriptor of this process that the child receives at a fixed number (3 or above).
struct InheritedDescriptor {
  int source = -1;  // may be close-on-exec here; the child's copy is not
  int target = -1;
};

struct ProcessSpec {
  std::string program;                 // started as given, and passed as argv[0]
  std::vector<std::string> arguments;  // argv[1] onwards
  std::string working_directory;       // the child's current directory
  std::vector<InheritedDescriptor> inherited;
  // A pipe on standard error instead of the null device, for a caller that shows people what
  // the child wrote there (take_stderr).
  bool pipe_stderr = false;
};

class ChildProcess {
 public:
  // Starts the program. A failure of any step in the child before exec (descriptor moves,
  // changing directory, exec itself) is reported here as the operating system's error text, and
  // the child is reaped before returning.
  static expected<ChildProcess, std::string> start(const boost::asio::any_io_executor& executor,
                                                   const ProcessSpec& spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // A child that has not been reaped yet is killed and reaped.
  ~ChildProcess();

  pid_t pid() const;

  // This process's ends of the child's standard input (write end) and standard output (read
  // end). Each can be taken once; afterwards, and for a moved-from object, -1. The caller owns
  // the descriptor it takes (close-on-exec, blocking).
  int take_stdin();
  int take_stdout();
  // The read end of standard error when the spec asked for a pipe; -1 otherwise.
  int take_stderr();

  // Waits for the exit, up to the deadline. The result is the raw wait status (256 times the
  // exit code for a normal exit, the signal number for a signal death), an error text when the
  // wait itself fails, or nothing when the deadline passed first. After a result the child is
  // reaped.
  boost::asio::awaitable<std::optional<expected<int, std::string>>> wait_until(SteadyTime deadline);

  bool reaped() const;
  // SIGKILL to the child itself (not its process group) when it has not been reaped; the exit
  // is then collected with wait_until.
  void kill();
  // SIGKILL to the child itself (not its process group), then a blocking reap. Nothing happens
  // when the child was already reaped.
  void kill_and_reap();

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorhal
