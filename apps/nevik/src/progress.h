// The progress lines of the fixtures that are running (one line each, in the order they
// started), redrawn a few times a second on a terminal while the runs go on on the worker
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_fixture.h"
#include "terminal.h"

namespace vorhal::nevik {

class ProgressLine {
 public:
  explicit ProgressLine(Terminal& terminal);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows `label` with the run's counts until it is finished; a start with a label that is
  // shown already replaces that line.
  void start(std::string label, std::shared_ptr<cli::RunProgress> progress,
             std::uint64_t expected_observations);
  // The line of `label` goes; finish() clears them all.
  void finish(const std::string& label);
  void finish();

 private:
  struct Running {
    std::string label;
    std::shared_ptr<cli::RunProgress> progress;
    std::uint64_t expected = 0;
    std::chrono::steady_clock::time_point started;
  };
  void loop();
  void redraw_locked();
  static std::string text_of(const Running& run);

  Terminal& terminal_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Running> running_;
  std::thread thread_;
};

}  // namespace vorhal::nevik
