// The worker threads that run a command's asynchronous work while the main thread waits on it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace vorhal::cli {

// One thread per processor. The threads start when a command first asks for the context:
// `status` needs none, and thread creation is a large part of so short a command.
class Runtime {
 public:
  Runtime() : guard_(boost::asio::make_work_guard(io_)) {}
  ~Runtime() { shutdown(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() {
    if (threads_.empty()) start();
    return io_;
  }

  void shutdown() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void start() {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    try {
      threads_.reserve(workers);
      for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
      ::_exit(101);
    }
  }

  // Every worker runs the one context. The hint 1 keeps a completion on the thread that was
  // waiting for events instead of handing the wait to another worker after each one: a session
  // is one sequential task, and a futex wake-up of another thread on every frame costs a
  // connector that waits for its receipts more than the frame itself. Locking stays on, so
  // the workers may still share posted work.
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace vorhal::cli
