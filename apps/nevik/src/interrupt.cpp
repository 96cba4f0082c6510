#include "interrupt.h"

#include <pthread.h>

#include <ctime>

namespace vorhal::nevik {

Interrupt::Interrupt(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  waiter_ = std::thread([this] {
    int signal = 0;
    if (sigwait(&signals_, &signal) != 0 || done_) return;
    signal_ = signal;
    on_signal_(signal);
  });
}

Interrupt::~Interrupt() {
  done_ = true;
  if (signal_ == 0) pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
  // A signal that came after the first (a second Ctrl-C) would end the process once unblocked.
  const timespec none{0, 0};
  while (sigtimedwait(&signals_, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vorhal::nevik
