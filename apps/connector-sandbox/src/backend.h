// A backend confines and starts the connector and supplies the memory figure; parsing, the
// start-up checks and the watch are shared.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "common/expected.h"
#include "watchdog.h"

namespace vorhal::sandbox {

// Everything a backend gets, after the start-up checks: canonical paths only.
struct StartPlan {
  std::string executable;
  std::string workdir;
  bool storageWrite = false;
  std::set<int> networkDescriptors;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Starts the confined connector: empty environment, current directory the workdir, standard
  // streams and network descriptors inherited. The error is the failure message, and then no
  // process is left running.
  virtual vorhal::expected<std::unique_ptr<WatchedProcess>, std::string> start(
      const StartPlan& plan) = 0;
};

}  // namespace vorhal::sandbox
