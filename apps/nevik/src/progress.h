// The progress line of the fixture that is running, redrawn a few times a second on a terminal
// while the run itself goes on on the worker threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cli/run_fixture.h"
#include "terminal.h"

namespace vorhal::nevik {

class ProgressLine {
 public:
  explicit ProgressLine(Terminal& terminal);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows `label` with the run's counts until finish(); a new start replaces the old one.
  void start(std::string label, std::shared_ptr<cli::RunProgress> progress,
             std::uint64_t expected_observations);
  void finish();

 private:
  void loop();
  std::string text_locked() const;

  Terminal& terminal_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool active_ = false;
  bool stopping_ = false;
  std::string label_;
  std::shared_ptr<cli::RunProgress> progress_;
  std::uint64_t expected_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::thread thread_;
};

}  // namespace vorhal::nevik
