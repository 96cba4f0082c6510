// The read-only input of a supervised run, built by the run command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/messages.h"
#include "supervisor/supervision_record.h"
#include "support/json_reader.h"

namespace vorhal::supervisor {

// The platform this build of the host runs connectors on; a reviewed executable built for any
// other target is refused.
inline constexpr std::string_view kHostPlatform = "linux";

// The most one fixture run records, so that a connector sending without end cannot exhaust the
// host: a number of transcript events, and the room its published sources take.
struct EvidenceCap {
  std::uint64_t maxEvents = UINT64_MAX;
  std::uint64_t maxSourceBytes = UINT64_MAX;
};

struct SupervisorConfig {
  std::filesystem::path sandboxPath;       // the sandbox launcher program
  std::filesystem::path executablePath;    // the connector executable
  std::filesystem::path workingDirectory;  // created if missing
  ConnectorReleaseIdentity expectedIdentity;
  std::uint64_t reviewedExecutableSize = 0;
  std::string reviewedExecutableDigest;  // "sha256:..."
  std::string reviewedExecutableTarget;
  std::vector<ConnectorResourceGrant> grants;  // project order
  std::vector<std::string> declaredSourceTypes;
  std::vector<ObservationProtocolIdentity> declaredProtocols;  // declaration order
  json::Object configuration;
  ConnectorLimits limits;
  // Sources a run with a fixture accepts; unset: any.
  std::optional<std::set<std::string, std::less<>>> expectedSourceIds;
  EvidenceCap evidenceCap;
  SupervisionOptions options;
};

}  // namespace vorhal::supervisor
