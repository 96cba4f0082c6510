#include "progress.h"

#include <cstdio>

namespace vorhal::nevik {

ProgressLine::ProgressLine(Terminal& terminal) : terminal_(terminal) {
  // Without a terminal there is nothing to redraw, and no thread is started.
  if (terminal_.interactive()) thread_ = std::thread([this] { loop(); });
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressLine::start(std::string label, std::shared_ptr<cli::RunProgress> progress,
                         std::uint64_t expected_observations) {
  {
    std::lock_guard lock(mutex_);
    active_ = true;
    label_ = std::move(label);
    progress_ = std::move(progress);
    expected_ = expected_observations;
    started_ = std::chrono::steady_clock::now();
  }
  wake_.notify_all();
}

void ProgressLine::finish() {
  // Under the lock, so that no redraw of the finished run can land after the line is cleared.
  std::lock_guard lock(mutex_);
  active_ = false;
  progress_.reset();
  terminal_.clear_progress();
}

std::string ProgressLine::text_locked() const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f s", seconds);
  std::string text = "RUN   " + label_;
  if (progress_) {
    text += "  " + std::to_string(progress_->observations.load(std::memory_order_relaxed)) + "/" +
            std::to_string(expected_) + " observations, attempt " +
            std::to_string(progress_->attempt.load(std::memory_order_relaxed));
  }
  return text + ", " + elapsed;
}

void ProgressLine::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (active_) terminal_.progress(text_locked());
    wake_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

}  // namespace vorhal::nevik
