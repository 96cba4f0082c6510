// What the harness, connector-sandbox, connector-trace and the explainer agree on about a
// launcher: its command line words, its failure line and exit status, the failure messages about
// the connector's end, and one reading of how a launch ended (its verdict kind).
//
// The launcher's messages about the connector's end are built by the functions below, and the
// verdict is read back by read_launcher_end from the same pieces, so the wording and its reading
// cannot drift apart. The launcher prints nothing more than it always has: the kind is derived
// from its wait status and failure line by whoever watches it.
#pragma once

#include <sys/wait.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/os_error.h"
#include "common/wait_status.h"

namespace vorhal::launcher {

//   connector-sandbox --workdir DIR --memory-mib MIB [--storage-write] [--network-fd FD]...
//                     -- EXECUTABLE
inline constexpr std::string_view kWorkdirOption = "--workdir";
inline constexpr std::string_view kMemoryOption = "--memory-mib";
inline constexpr std::string_view kStorageWriteOption = "--storage-write";
inline constexpr std::string_view kNetworkFdOption = "--network-fd";
inline constexpr std::string_view kEndOfOptions = "--";

// A launch that fails ends with one line on standard error, "<prefix><message>\n", and this
// status; a connector that ends with status 0 ends the launcher with 0.
inline constexpr std::string_view kFailurePrefix = "Vorhal connector sandbox failed: ";
inline constexpr int kFailureExitStatus = 78;

inline constexpr std::string_view kConnectorExited = "sandboxed connector exited with ";
inline constexpr std::string_view kMemoryLimitOpen = "sandboxed connector exceeded its ";
inline constexpr std::string_view kMemoryLimitClose = " MiB memory limit";

inline std::string memory_limit_message(std::uint64_t memory_mib) {
  std::string text(kMemoryLimitOpen);
  text.append(std::to_string(memory_mib)).append(kMemoryLimitClose);
  return text;
}

// "sandboxed connector exited with signal: 11 (SIGSEGV)"; the wait status is not 0.
inline std::string connector_end_message(int wait_status) {
  return std::string(kConnectorExited) +
         describe_wait_status(wait_status, WaitStatusForm::kLauncher);
}

// How a launch ended, as the tracer records it and the explainer reads it.
enum class VerdictKind {
  kClean,            // the launcher exited with 0: the connector exited with 0
  kConnectorExit,    // the connector exited with another status
  kCrashSignal,      // a signal ended the connector
  kMemoryLimit,      // the launcher stopped the connector at its memory limit
  kLauncherFailure,  // the launcher could not start or watch the connector
  kLauncherKilled,   // a signal ended the launcher itself (the host stops a launch so)
  kUnknown,          // an end outside this contract, or none could be learned
};

struct LauncherVerdict {
  VerdictKind kind = VerdictKind::kUnknown;
  // kConnectorExit: the connector's exit status; kCrashSignal: the connector's wait status (its
  // signal, and 0x80 when it dumped core); kMemoryLimit: the limit in MiB; kLauncherFailure: the
  // OS error number its message ends with, 0 when none; kLauncherKilled: the signal.
  std::uint64_t detail = 0;

  friend bool operator==(const LauncherVerdict&, const LauncherVerdict&) = default;
};

struct VerdictKindName {
  VerdictKind kind;
  std::string_view name;
};
inline constexpr VerdictKindName kVerdictKindNames[] = {
    {VerdictKind::kClean, "clean"},
    {VerdictKind::kConnectorExit, "connector-exit"},
    {VerdictKind::kCrashSignal, "crash-signal"},
    {VerdictKind::kMemoryLimit, "memory-limit"},
    {VerdictKind::kLauncherFailure, "launcher-failure"},
    {VerdictKind::kLauncherKilled, "launcher-killed"},
    {VerdictKind::kUnknown, "unknown"},
};

inline std::string_view verdict_kind_name(VerdictKind kind) {
  for (const auto& entry : kVerdictKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "unknown";
}

inline std::optional<VerdictKind> verdict_kind_from_name(std::string_view name) {
  for (const auto& entry : kVerdictKindNames) {
    if (entry.name == name) return entry.kind;
  }
  return std::nullopt;
}

// The last line of `standard_error` that starts with kFailurePrefix (without its line feed);
// empty when there is none.
inline std::string_view last_failure_line(std::string_view standard_error) {
  std::size_t at = standard_error.rfind(kFailurePrefix);
  while (at != std::string_view::npos && at != 0 && standard_error[at - 1] != '\n') {
    at = standard_error.rfind(kFailurePrefix, at - 1);
  }
  if (at == std::string_view::npos) return {};
  const std::size_t end = standard_error.find('\n', at);
  return standard_error.substr(at,
                               end == std::string_view::npos ? std::string_view::npos : end - at);
}

namespace detail {

// A whole unsigned decimal at the start of `text`, the rest left in `text`.
inline std::optional<std::uint64_t> leading_number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// The connector's end from a kConnectorExited message's rest, in the launcher's wait status form.
inline LauncherVerdict connector_end_of(std::string_view rest) {
  constexpr std::string_view kExit = "exit status: ";
  constexpr std::string_view kSignal = "signal: ";
  constexpr std::string_view kCore = " (core dumped)";
  if (rest.starts_with(kExit)) {
    rest.remove_prefix(kExit.size());
    const auto status = leading_number(rest);
    if (status && rest.empty()) return {VerdictKind::kConnectorExit, *status};
  } else if (rest.starts_with(kSignal)) {
    rest.remove_prefix(kSignal.size());
    const auto signal = leading_number(rest);
    if (signal && *signal > 0 && *signal < 0x7f) {
      return {VerdictKind::kCrashSignal, *signal | (rest.ends_with(kCore) ? 0x80u : 0u)};
    }
  }
  return {VerdictKind::kUnknown, 0};
}

}  // namespace detail

// How a launch ended, from the launcher's raw wait status and its failure line (as
// last_failure_line gives it; empty when it wrote none).
inline LauncherVerdict read_launcher_end(int wait_status, std::string_view failure_line) {
  if (WIFSIGNALED(wait_status)) {
    return {VerdictKind::kLauncherKilled, static_cast<std::uint64_t>(WTERMSIG(wait_status))};
  }
  if (!WIFEXITED(wait_status)) return {};
  if (WEXITSTATUS(wait_status) == 0) return {VerdictKind::kClean, 0};
  if (WEXITSTATUS(wait_status) != kFailureExitStatus) return {};
  if (!failure_line.starts_with(kFailurePrefix)) return {VerdictKind::kLauncherFailure, 0};
  std::string_view message = failure_line.substr(kFailurePrefix.size());
  if (message.starts_with(kConnectorExited)) {
    return detail::connector_end_of(message.substr(kConnectorExited.size()));
  }
  if (message.starts_with(kMemoryLimitOpen) && message.ends_with(kMemoryLimitClose)) {
    message.remove_prefix(kMemoryLimitOpen.size());
    message.remove_suffix(kMemoryLimitClose.size());
    if (const auto mib = detail::leading_number(message); mib && message.empty()) {
      return {VerdictKind::kMemoryLimit, *mib};
    }
  }
  return {VerdictKind::kLauncherFailure, static_cast<std::uint64_t>(os_error_number_of(message))};
}

}  // namespace vorhal::launcher
