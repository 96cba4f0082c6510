/*
 * Keeps a list of running fixtures that callers change through start and finish while a thread of
 * its own redraws it about ten times a second. Both sides touch the list, and draw, only with
 * mutex_ held. The counts are not pushed here: each redraw reads them from the progress object
 * shared with the run.
 */
#include "progress.h"

#include <cstdio>

namespace vorhal::nevik {

ProgressLine::ProgressLine(Terminal& terminal) : terminal_(terminal) {
  // Without a terminal there is nothing to redraw, and no thread is started.
  if (terminal_.interactive()) thread_ = std::thread([this] { loop(); });
}

ProgressLine::~ProgressLine() {
  {
    // Set under the lock, so that loop() cannot test the flag, miss the wake-up and then sleep on.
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
    // Must come before the push, which moves the label away. A replaced entry goes to the end of
    // the list and its clock starts again.
    std::erase_if(running_, [&](const Running& r) { return r.label == label; });
    running_.push_back(
        {std::move(label), std::move(progress), expected_observations, std::chrono::steady_clock::now()});
  }
  // Wakes the redraw thread so that the new line shows at once, not after the rest of its wait.
  wake_.notify_all();
}

void ProgressLine::finish(const std::string& label) {
  // Under the lock, so that no redraw of the finished run can land after its line is gone.
  std::lock_guard lock(mutex_);
  std::erase_if(running_, [&](const Running& r) { return r.label == label; });
  redraw_locked();
}

void ProgressLine::finish() {
  std::lock_guard lock(mutex_);
  running_.clear();
  terminal_.clear_progress();
}

std::string ProgressLine::text_of(const Running& run) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f s", seconds);
  std::string text = "RUN   " + run.label;
  // A run without a progress object shows its label and time only; with one, a line reads like
  // "RUN   a  12/40 observations, attempt 1, 3.2 s".
  if (run.progress) {
    text += "  " + std::to_string(run.progress->observations.load(std::memory_order_relaxed)) +
            "/" + std::to_string(run.expected) + " observations, attempt " +
            std::to_string(run.progress->attempt.load(std::memory_order_relaxed));
  }
  return text + ", " + elapsed;
}

// The caller must hold mutex_, which is not recursive, so this must not lock it again.
void ProgressLine::redraw_locked() {
  if (!terminal_.interactive()) return;
  if (running_.empty()) {
    terminal_.clear_progress();
    return;
  }
  std::vector<std::string> lines;
  lines.reserve(running_.size());
  for (const auto& r : running_) lines.push_back(text_of(r));
  terminal_.progress(lines);
}

void ProgressLine::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!running_.empty()) redraw_locked();
    // The wait gives up the mutex, which lets start and finish in between redraws; an early
    // wake-up costs only one extra redraw.
    wake_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

}  // namespace vorhal::nevik
