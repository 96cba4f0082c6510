// Pipe descriptors on the Asio runtime: non-blocking ends registered with the io_context, read
// without blocking and awaited for readiness. Asio's descriptor types stay in async_pipe.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/deadline.h"
#include "support/expected.h"

namespace vorhal {

struct PipeEnds {
  int read_end = -1;
  int write_end = -1;
};

// A new pipe with close-on-exec set on both ends; the caller owns the descriptors.
expected<PipeEnds, std::string> make_pipe();

class AsyncPipe {
 public:
  // Takes ownership of `fd` (it is closed on failure too), switches it to non-blocking mode and
  // registers it with the executor's io_context.
  static expected<AsyncPipe, std::string> adopt(const boost::asio::any_io_executor& executor,
                                                int fd);

  AsyncPipe(AsyncPipe&&) noexcept;
  AsyncPipe& operator=(AsyncPipe&&) noexcept;
  ~AsyncPipe();

  int native_handle() const;
  bool is_open() const;
  void close();

  struct ReadResult {
    enum class Status { kData, kEnd, kWouldBlock, kError };
    Status status = Status::kWouldBlock;
    std::size_t size = 0;  // bytes read, with kData
    int error = 0;         // errno, with kError
  };
  // One read(2) that never blocks.
  ReadResult try_read(char* data, std::size_t size);

  // Waits until the pipe is readable (data, end of stream or an error to collect) or the deadline
  // passes. Returns false when the deadline passed first or the wait was cancelled from outside.
  // A wait that finds the pipe readable leaves the deadline's timer armed for the next wait (a
  // reader waits once per frame); one that ends otherwise disarms it.
  boost::asio::awaitable<bool> wait_readable(SteadyTime deadline = SteadyTime::max());
  // Disarms that timer: a reader that stops reading calls it, so that no timer of a finished
  // reader keeps the io_context busy until its deadline.
  void stop_deadline();

  // One write(2) that never blocks: how many bytes the pipe took (0 when it is full), or the
  // operating system's error text. A closed reader gives the broken pipe error, not a SIGPIPE.
  expected<std::size_t, std::string> try_write(std::string_view bytes);

  // Writes every byte, waiting whenever the pipe is full; no deadline. A closed reader gives the
  // broken pipe error instead of a SIGPIPE. The error is the operating system's error text.
  boost::asio::awaitable<expected<void, std::string>> write_all(std::string_view bytes);

 private:
  struct Impl;
  explicit AsyncPipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorhal
