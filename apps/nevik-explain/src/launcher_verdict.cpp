/*
 * Turns the raw end of a launcher into words a person can use. The recorded or reconstructed
 * verdict from launcher_end_of is the input to both launcher_hint, which gives advice, and
 * name_launcher_end, which gives a failure kind and a line. An absent verdict yields an empty
 * result from either one.
 */
#include "launcher_verdict.h"

#include <sys/wait.h>

#include "common/trace_format.h"
#include "common/wait_status.h"

namespace vorhal::explain {

using launcher::LauncherVerdict;
using launcher::VerdictKind;

std::optional<LauncherVerdict> launcher_end_of(const TraceAttempt& attempt) {
  if (attempt.verdict) return attempt.verdict;
  // Walks from the newest record back, so the last exit record decides if there are several.
  for (auto it = attempt.records.rbegin(); it != attempt.records.rend(); ++it) {
    if (it->tag == trace::kExit) {
      return launcher::read_launcher_end(static_cast<int>(it->extra), it->payload);
    }
  }
  return std::nullopt;
}

std::string_view launcher_hint(const std::optional<LauncherVerdict>& end,
                               std::uint64_t connector_frames) {
  if (!end) return {};
  switch (end->kind) {
    case VerdictKind::kMemoryLimit:
      return "the connector used more memory than its limit and was stopped";
    case VerdictKind::kCrashSignal:
      return "the connector crashed";
    case VerdictKind::kLauncherFailure:
      // A launcher that failed on a system call before the connector said anything could not
      // start it; a script is the usual reason.
      if (connector_frames == 0 && end->detail != 0) {
        return "the sandbox could not start the executable (a #! script cannot run there: only "
               "the connector's own binary may be executed, not an interpreter)";
      }
      return {};
    default:
      return {};
  }
}

std::optional<NamedLauncherEnd> name_launcher_end(const std::optional<LauncherVerdict>& end) {
  if (!end) return std::nullopt;
  if (end->kind == VerdictKind::kMemoryLimit) {
    // "exceeded its 128 MiB memory limit", as the launcher words it.
    const std::string message = launcher::memory_limit_message(end->detail);
    // Keeps the launcher's text from "exceeded" on. That word must stay in its message, because
    // substr throws when find returns npos.
    return NamedLauncherEnd{"memory limit", "stopped at the memory limit (" +
                                                message.substr(message.find("exceeded")) + ")"};
  }
  if (end->kind == VerdictKind::kCrashSignal) {
    // "6 (SIGABRT)", with "(core dumped)" when it did, as the launcher words it.
    constexpr std::string_view kSignal = "signal: ";
    const std::string signal =
        describe_wait_status(static_cast<int>(end->detail), WaitStatusForm::kLauncher);
    // For example, "signal: 6 (SIGABRT)" loses its prefix and becomes "crashed with signal 6
    // (SIGABRT)".
    return NamedLauncherEnd{
        "crash signal", "crashed with signal " +
                            (signal.starts_with(kSignal) ? signal.substr(kSignal.size()) : signal)};
  }
  return std::nullopt;
}

std::string describe_wait_status(std::uint64_t status) {
  const int raw = static_cast<int>(status);
  // A status that is neither an exit nor a death by signal is shown as its plain number.
  if (!WIFEXITED(raw) && !WIFSIGNALED(raw)) return "wait status " + std::to_string(status);
  return vorhal::describe_wait_status(raw, WaitStatusForm::kReport);
}

}  // namespace vorhal::explain
