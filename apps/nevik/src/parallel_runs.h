// The scheduler of `nevik test -j N`: tasks started in their order, at most N at once, each
// told as it ends to the thread that runs the schedule; and the order in which finished results
// are told (the order they were to run, whatever order they ended in).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace vorhal::nevik {

struct Schedule {
  std::size_t count = 0;
  std::size_t jobs = 1;
  // Starts task i; `ended` is to be called once when it has ended, from any thread.
  std::function<void(std::size_t i, std::function<void()> ended)> start;
  // On the scheduling thread, for each task as it ends (in the order they end).
  std::function<void(std::size_t i)> ended;
  // Asked before each start: false starts no further task (the started ones still end).
  std::function<bool()> may_start;
};

// Runs the schedule; returns when every started task has ended, with how many were started
// (tasks 0 .. started-1).
std::size_t run_schedule(const Schedule& schedule);

// Results released in order: put(i) as each ends, then take the ones that follow those taken.
class InOrder {
 public:
  explicit InOrder(std::size_t count) : ready_(count, false) {}
  void put(std::size_t i) { ready_[i] = true; }
  // The next index whose turn it is, once it is ready; nothing while it is not.
  std::optional<std::size_t> next() {
    if (next_ >= ready_.size() || !ready_[next_]) return std::nullopt;
    return next_++;
  }
  std::size_t taken() const { return next_; }

 private:
  std::vector<bool> ready_;
  std::size_t next_ = 0;
};

}  // namespace vorhal::nevik
