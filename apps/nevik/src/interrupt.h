// Ctrl-C and the termination signals, taken on a thread of their own: while an Interrupt
// lives, SIGINT, SIGTERM and SIGHUP are blocked in the thread that made it and in every thread
// started after it (so it must be made before the runtime's threads), and the first one that
// arrives calls `on_signal` on its thread. A release removes its half-written folder there;
// `nevik test --watch` stops its runs and ends the wait. The children nevik starts get the
// signals back (the build step and the launcher reset the mask).
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace vorhal::nevik {

class Interrupt {
 public:
  explicit Interrupt(std::function<void(int)> on_signal);
  // Stops the thread, drops a second signal that is still pending and restores the mask.
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // The signal that arrived; 0 while none has.
  int signal() const { return signal_.load(); }

 private:
  std::function<void(int)> on_signal_;
  sigset_t signals_{};
  sigset_t previous_{};
  std::atomic<bool> done_{false};
  std::atomic<int> signal_{0};
  std::thread waiter_;
};

}  // namespace vorhal::nevik
