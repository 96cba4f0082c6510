#include "supervisor/launch.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <variant>

#include "common/launcher_contract.h"
#include "common/real_path.h"
#include "project/grants.h"
#include "supervisor/session.h"
#include "support/digest.h"
#include "support/file_io.h"
#include "support/os_error.h"

namespace vorhal::supervisor {
namespace {

namespace asio = boost::asio;
using Failure = ConnectorFailure;

// The rule a failed launch broke, by the failure's kind (a process failure before the session
// is the brokers' or the launcher's start; `process_started` tells which).
BrokenRule launch_rule(const ConnectorFailure& failure, bool process_started) {
  switch (failure.kind) {
    case FailureKind::kExecutableUnavailable:
      return BrokenRule::kExecutableUnavailable;
    case FailureKind::kDigestMismatch:
      return BrokenRule::kDigestMismatch;
    case FailureKind::kTargetMismatch:
      return BrokenRule::kTargetMismatch;
    case FailureKind::kUnsupportedGrant:
      return BrokenRule::kUnsupportedGrant;
    case FailureKind::kProcessFailure:
      return process_started ? BrokenRule::kLaunchFailed : BrokenRule::kNetworkBroker;
    case FailureKind::kProtocolViolation:
    case FailureKind::kLifecycleTimeout:
    case FailureKind::kSinkRejection:
      break;
  }
  return BrokenRule::kLaunchFailed;
}

// Keeps the last `keep` bytes of the launcher's standard error while the session lasts, so a
// connector that writes much there never blocks on a full pipe. Ends only when cancelled.
asio::awaitable<void> collect_tail(AsyncPipe& pipe, std::string& tail, std::size_t keep) {
  char chunk[4096];
  for (;;) {
    const auto read = pipe.try_read(chunk, sizeof chunk);
    using Status = AsyncPipe::ReadResult::Status;
    if (read.status == Status::kData) {
      tail.append(chunk, read.size);
      if (tail.size() > 2 * keep) tail.erase(0, tail.size() - keep);
      continue;
    }
    if (read.status != Status::kWouldBlock) {
      co_await sleep_until(SteadyTime::max());
      co_return;
    }
    if (!co_await pipe.wait_readable()) co_return;
  }
}

// What is left in the pipe once the launcher has ended (its own last line among it).
void drain_tail(AsyncPipe& pipe, std::string& tail, std::size_t keep) {
  char chunk[4096];
  for (int reads = 0; reads < 64; ++reads) {
    const auto read = pipe.try_read(chunk, sizeof chunk);
    if (read.status != AsyncPipe::ReadResult::Status::kData) break;
    tail.append(chunk, read.size);
  }
  if (tail.size() > keep) tail.erase(0, tail.size() - keep);
}

}  // namespace

std::vector<std::string> launcher_arguments(const std::string& working_directory,
                                            std::uint64_t memory_limit_mib, bool storage_write,
                                            const std::vector<NetworkBrokerDescriptor>& brokers,
                                            const std::string& executable) {
  std::vector<std::string> args{std::string(launcher::kWorkdirOption), working_directory,
                                std::string(launcher::kMemoryOption),
                                std::to_string(memory_limit_mib)};
  if (storage_write) args.emplace_back(launcher::kStorageWriteOption);
  for (const auto& broker : brokers) {
    args.emplace_back(launcher::kNetworkFdOption);
    args.push_back(std::to_string(broker.fileDescriptor));
  }
  args.emplace_back(launcher::kEndOfOptions);
  args.push_back(executable);
  return args;
}

bool grants_storage_write(const std::vector<ConnectorResourceGrant>& grants) {
  return std::any_of(grants.begin(), grants.end(), [](const ConnectorResourceGrant& grant) {
    return grant.kind == "storage.installation" && grant.resource == "installation" &&
           std::find(grant.access.begin(), grant.access.end(), "write") != grant.access.end();
  });
}

asio::awaitable<expected<LaunchedConnector, ConnectorFailure>> launch_connector(
    const SupervisorConfig& config, const RecordEvent& recordEvent, bool* process_started) {
  // The grants are checked first, before any file is touched; the same result gives the exact
  // network targets for the brokers further down (the grants cannot change in between).
  auto targets = project::validate_grants(config.grants);
  if (!targets) co_return unexpected(Failure::unsupported_grant(targets.error()));
  struct stat status {};
  if (::stat(config.sandboxPath.c_str(), &status) != 0) {
    co_return unexpected(
        Failure::executable_unavailable("sandbox launcher: " + last_os_error_text()));
  }
  if (::stat(config.executablePath.c_str(), &status) != 0) {
    co_return unexpected(Failure::executable_unavailable(last_os_error_text()));
  }
  // The size alone already tells a different file apart without reading it.
  if (static_cast<std::uint64_t>(status.st_size) != config.reviewedExecutableSize) {
    co_return unexpected(Failure::digest_mismatch());
  }
  auto bytes = read_file(config.executablePath.string());
  if (!bytes) co_return unexpected(Failure::executable_unavailable(os_error_text(bytes.error())));
  const std::string digest = digest_string(*bytes);
  if (digest != config.reviewedExecutableDigest ||
      digest != config.expectedIdentity.executableDigest) {
    co_return unexpected(Failure::digest_mismatch());
  }
  if (config.reviewedExecutableTarget != kHostPlatform) {
    co_return unexpected(
        Failure::target_mismatch(config.reviewedExecutableTarget, std::string(kHostPlatform)));
  }
  std::error_code ec;
  std::filesystem::create_directories(config.workingDirectory, ec);
  if (ec) co_return unexpected(Failure::executable_unavailable(os_error_text(ec.value())));
  auto launcher = canonical_path(config.sandboxPath.c_str());
  if (!launcher) co_return unexpected(Failure::executable_unavailable(launcher.error()));
  auto executable = canonical_path(config.executablePath.c_str());
  if (!executable) co_return unexpected(Failure::executable_unavailable(executable.error()));
  auto workdir = canonical_path(config.workingDirectory.c_str());
  if (!workdir) co_return unexpected(Failure::executable_unavailable(workdir.error()));
  const bool storage_write = grants_storage_write(config.grants);

  std::vector<NetworkBroker> brokers;
  std::vector<NetworkBrokerDescriptor> descriptors;
  for (std::size_t i = 0; i < targets->size(); ++i) {
    auto broker = co_await create_broker((*targets)[i], i, recordEvent);
    if (!broker) co_return unexpected(std::move(broker).error());
    descriptors.push_back(broker->descriptor());
    brokers.push_back(std::move(*broker));
  }

  ProcessSpec spec;
  spec.program = *launcher;
  spec.arguments = launcher_arguments(*workdir, config.limits.memoryLimitMiB, storage_write,
                                      descriptors, *executable);
  spec.working_directory = *workdir;
  spec.pipe_stderr = config.options.standardErrorTail > 0;
  for (const auto& broker : brokers) {
    spec.inherited.push_back({broker.child_end(), broker.descriptor().fileDescriptor});
  }
  const auto executor = co_await asio::this_coro::executor;
  if (process_started) *process_started = true;
  auto process = ChildProcess::start(executor, spec);
  if (!process) co_return unexpected(Failure::process_failure(std::move(process).error()));
  for (auto& broker : brokers) broker.close_child_end();

  // From here on, an early return drops the process handle, which kills and reaps the launcher.
  const int input_fd = process->take_stdin();
  if (input_fd < 0) co_return unexpected(Failure::process_failure("connector stdin unavailable"));
  auto input = AsyncPipe::adopt(executor, input_fd);
  if (!input) co_return unexpected(Failure::process_failure("connector stdin unavailable"));
  const int output_fd = process->take_stdout();
  if (output_fd < 0) co_return unexpected(Failure::process_failure("connector stdout unavailable"));
  auto output = AsyncPipe::adopt(executor, output_fd);
  if (!output) co_return unexpected(Failure::process_failure("connector stdout unavailable"));
  std::optional<AsyncPipe> standard_error;
  if (spec.pipe_stderr) {
    auto err = AsyncPipe::adopt(executor, process->take_stderr());
    if (!err) co_return unexpected(Failure::process_failure("connector stderr unavailable"));
    standard_error.emplace(std::move(*err));
  }
  co_return LaunchedConnector{std::move(*process),    std::move(*input),
                              std::move(*output),     std::move(brokers),
                              std::move(descriptors), std::move(standard_error)};
}

asio::awaitable<expected<void, ConnectorFailure>> run_attempt(const SupervisorConfig& config,
                                                              std::optional<std::uint64_t> boundary,
                                                              RunTally& tally,
                                                              const SessionHooks& hooks) {
  using namespace asio::experimental::awaitable_operators;
  SupervisionRecord* record = config.options.record;
  AttemptEnd* end = nullptr;
  if (record) {
    record->attempts.emplace_back();
    end = &record->attempts.back();
    end->number = static_cast<std::uint32_t>(record->attempts.size());
  }
  // The launch records an event per connected broker; they count against the run's cap like
  // the session's own.
  const RecordEvent counted = [&](std::string_view label, std::optional<std::string_view> detail) {
    ++tally.events;
    return hooks.recordEvent(label, detail);
  };
  const std::shared_ptr<StopSignal>& stop = config.options.stop;
  if (stop && stop->requested()) {
    auto stopped = Failure::process_failure("the run was stopped before its launch");
    if (end) {
      end->failure = stopped;
      end->rule = BrokenRule::kLaunchFailed;
      end->explanation = stopped.text();
    }
    co_return unexpected(std::move(stopped));
  }
  bool process_started = false;
  auto launched = co_await launch_connector(config, counted, &process_started);
  // A failed launch has already released whatever it created.
  if (!launched) {
    if (end) {
      end->failure = launched.error();
      end->rule = launch_rule(launched.error(), process_started);
      end->explanation = launched.error().text();
    }
    co_return unexpected(std::move(launched).error());
  }

  // A stop requested from here on kills the launcher, which ends the session as a failure.
  const pid_t launcher_pid = launched->process.pid();
  if (stop) stop->enlist(launcher_pid);
  const std::size_t keep = config.options.standardErrorTail;
  std::string tail;
  expected<void, ConnectorFailure> outcome;
  auto session = run_session(config, std::move(launched->input), std::move(launched->output),
                             launched->process, launched->descriptors, boundary, tally, hooks, end);
  auto beside = [&]() -> asio::awaitable<void> {
    if (!launched->brokers.empty() && launched->standardError) {
      co_await (relay_until_aborted(launched->brokers) &&
                collect_tail(*launched->standardError, tail, keep));
    } else if (!launched->brokers.empty()) {
      co_await relay_until_aborted(launched->brokers);
    } else {
      co_await collect_tail(*launched->standardError, tail, keep);
    }
  };
  if (launched->brokers.empty() && !launched->standardError) {
    outcome = co_await std::move(session);
  } else {
    // The relays (and the collector of standard error) live exactly as long as the session:
    // when it ends, they are cancelled and awaited, and their sockets are closed before the
    // teardown goes on.
    auto raced = co_await (std::move(session) || beside());
    if (raced.index() == 0) {
      outcome = std::move(std::get<0>(raced));
    } else {
      outcome = unexpected(Failure::process_failure("connector session was aborted"));
    }
  }

  if (!outcome && !launched->process.reaped()) {
    // A connector whose output ended is usually ending: a caller that keeps a record waits a
    // moment for the launcher to say how, rather than killing it first.
    if (end && end->rule == BrokenRule::kOutputEnded) {
      auto exit = co_await launched->process.wait_until(
          deadline_after(std::min<std::uint64_t>(config.limits.shutdownGraceMs, 1000)));
      if (exit && *exit) end->waitStatus = **exit;
    }
    if (!launched->process.reaped()) {
      launched->process.kill();
      auto reaped = co_await launched->process.wait_until(SteadyTime::max());
      if (!reaped || !*reaped) launched->process.kill_and_reap();
    }
  }
  if (stop) stop->leave(launcher_pid);
  if (end) {
    if (!outcome) {
      end->failure = outcome.error();
      if (!end->rule) {
        end->rule = BrokenRule::kLaunchFailed;
        end->explanation = outcome.error().text();
      }
    }
    if (launched->standardError) {
      drain_tail(*launched->standardError, tail, keep);
      end->standardError = std::move(tail);
    }
  }
  co_return outcome;
}

}  // namespace vorhal::supervisor
