// macOS: the connector runs under sandbox-exec with the generated Seatbelt profile, and its
// memory comes from the process status tool.
#pragma once

#include <string>

#include "backend.h"

namespace vorhal::sandbox {

inline constexpr const char* kSandboxExecPath = "/usr/bin/sandbox-exec";
inline constexpr const char* kProcessStatusPath = "/bin/ps";

class SeatbeltBackend final : public Backend {
 public:
  // The paths are fixed in the shipped program; the tests' own launcher build passes a stand-in
  // for sandbox-exec, since that program exists only on macOS.
  explicit SeatbeltBackend(std::string sandbox_exec = kSandboxExecPath,
                           std::string process_status = kProcessStatusPath);

  vorhal::expected<std::unique_ptr<WatchedProcess>, std::string> start(
      const StartPlan& plan) override;

 private:
  std::string sandbox_exec_;
  std::string process_status_;
};

// `ps -o rss= -p PID`: the resident set in KiB, or the failure message.
vorhal::expected<std::uint64_t, std::string> query_resident_kib_with_ps(const std::string& ps,
                                                                        pid_t pid);

}  // namespace vorhal::sandbox
