// Entry point: start the runtime, run the one top-level task on the main thread, print.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "cli/runtime.h"
#include "support/json_writer.h"
#include "support/redact.h"

namespace {

namespace asio = boost::asio;
using vorhal::cli::Runtime;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(std::string_view text) {
  write_all(STDERR_FILENO, vorhal::redactText(text) + "\n");
  // Tasks a command spawned may still be running; they are not waited for.
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const auto arguments = vorhal::cli::parse_command_line(args);
  if (!arguments) fail(arguments.error());

  const auto result =
      vorhal::cli::dispatch(*arguments, [&]() -> asio::io_context& { return runtime->io(); });
  if (!result) fail(result.error());

  // Written out as it is produced: a long run's report is not held a second time as text.
  vorhal::json::Writer writer(vorhal::json::Style::kCompact, 1 << 16);
  writer.set_sorted_members(true);
  writer.set_sink([](std::string_view chunk) { write_all(STDOUT_FILENO, chunk); });
  (*result)(writer);
  write_all(STDOUT_FILENO, writer.text());
  write_all(STDOUT_FILENO, "\n");
  runtime->shutdown();
  return 0;
}
