// What the launcher's end of an attempt means for a person: the kind of end the tracer recorded
// (common/launcher_contract.h), in the explainer's words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/launcher_contract.h"
#include "trace_reader.h"

namespace vorhal::explain {

// How the attempt's launcher ended: the kind the tracer recorded or, in a trace written before
// kinds were recorded, the contract's reading of its exit record. Nothing when the trace holds
// no end (the host stopped the launcher first).
std::optional<launcher::LauncherVerdict> launcher_end_of(const TraceAttempt& attempt);

// What the launcher's end usually means for the author, when it says something more than that
// the connector's output ended; empty otherwise.
std::string_view launcher_hint(const std::optional<launcher::LauncherVerdict>& end,
                               std::uint64_t connector_frames);

// An attempt whose connector process failed, named by the launcher's end when that was a crash
// or the memory limit: the failure kind ("crash signal", "memory limit") and one line.
struct NamedLauncherEnd {
  std::string failureKind;
  std::string ended;
};
std::optional<NamedLauncherEnd> name_launcher_end(
    const std::optional<launcher::LauncherVerdict>& end);

// Exit status description of a raw wait status: "exit status 78", "signal 9 (SIGKILL)".
std::string describe_wait_status(std::uint64_t status);

}  // namespace vorhal::explain
