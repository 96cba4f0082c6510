#include "parallel_runs.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vorhal::nevik {

std::size_t run_schedule(const Schedule& schedule) {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::size_t> done;
  std::size_t started = 0;
  std::size_t running = 0;
  const std::size_t jobs = schedule.jobs == 0 ? 1 : schedule.jobs;
  bool starting = true;
  for (;;) {
    while (starting && running < jobs && started < schedule.count) {
      if (schedule.may_start && !schedule.may_start()) {
        starting = false;
        break;
      }
      const std::size_t i = started++;
      ++running;
      schedule.start(i, [&mutex, &wake, &done, i] {
        // Notified under the lock: once the schedule has seen the last task end, it returns and
        // its condition variable is gone.
        std::lock_guard lock(mutex);
        done.push_back(i);
        wake.notify_one();
      });
    }
    if (running == 0) return started;
    std::size_t i = 0;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return !done.empty(); });
      i = done.front();
      done.pop_front();
    }
    --running;
    schedule.ended(i);
  }
}

}  // namespace vorhal::nevik
