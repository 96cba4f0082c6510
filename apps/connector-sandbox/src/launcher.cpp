/*
 * Turns the argument words into one confined run and reports the outcome as an optional message,
 * nullopt meaning success. Each step in launch returns at its first failure, so the backend
 * receives only a plan whose paths resolved and whose descriptors were open. run_launcher turns
 * the message into a line and an exit status.
 */
#include "launcher.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "command_line.h"
#include "common/real_path.h"
#include "process.h"

namespace vorhal::sandbox {

std::optional<std::string> launch(std::span<const std::string_view> words, Backend& backend) {
  const auto request = parse_command_line(words);
  if (!request) return request.error();

  StartPlan plan;
  auto executable = canonical_path(request->executable.c_str());
  if (!executable) return std::move(executable).error();
  plan.executable = std::move(*executable);
  auto workdir = canonical_path(request->workdir.c_str());
  if (!workdir) return std::move(workdir).error();
  plan.workdir = std::move(*workdir);
  // Checked before the start so that the message can name the number; in the child, a closed
  // descriptor would come back as a bare errno.
  for (const int fd : request->networkDescriptors) {
    if (!descriptor_is_open(fd)) {
      return "network broker descriptor " + std::to_string(fd) + " is unavailable";
    }
  }
  plan.storageWrite = request->storageWrite;
  plan.networkDescriptors = request->networkDescriptors;

  auto process = backend.start(plan);
  if (!process) return std::move(process).error();
  // The connector holds its own copies now; the launcher's would keep the brokers' sockets open
  // after the connector has gone.
  for (const int fd : plan.networkDescriptors) ::close(fd);
  return watch_connector(**process, request->memoryMiB);
}

int run_launcher(int argc, char** argv, Backend& backend) {
  std::vector<std::string_view> words(argv, argv + argc);
  const auto failure = launch(words, backend);
  if (!failure) return 0;
  const std::string line = std::string(kFailurePrefix) + *failure + "\n";
  std::string_view left = line;
  // A write may take only part of the line, so the rest is offered again. An error other than
  // EINTR drops the text, but the exit status still tells of the failure.
  while (!left.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  return kFailureExitStatus;
}

}  // namespace vorhal::sandbox
