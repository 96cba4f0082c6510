/*
 * Tests the framing between host and connector, one JSON document per line, over real pipes. The
 * read fixture gives the host's end to a FrameReader and plays the connector with the raw write
 * end; the write fixture does the reverse with an AsyncPipe. Each helper spawns a coroutine on the
 * fixture's io_context, runs the context on the test's thread and hands back the outcome as a
 * value. The cases centre on the exact size limit, deadlines that cut into a frame, and how each
 * failure is classified.
 */
#include "supervisor/frame_codec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "supervisor/message_codec.h"
#include "support/deadline.h"

namespace vorhal::supervisor {
namespace {

namespace asio = boost::asio;
// 65536 bytes, which the error text shows as "64 KiB"; a limit of 10 is shown as "10-byte".
constexpr std::uint64_t kLimit = 65536;
// Given to reads that are not expected to reach their deadline, and used as the upper bound in the
// timing checks: anything that takes this long has waited for the wrong thing.
constexpr std::uint64_t kLongTimeoutMs = 20000;

// Head and tail form a complete pong around the nonce, so padding the nonce changes the size of
// the document and leaves it valid.
const std::string kPongHead =
    R"({"type":"connector.pong","sessionId":"s","occurredAt":"t","nonce":")";
const std::string kPongTail = "\"}";

// A pong whose document is exactly `size` bytes.
std::string pong_of_size(std::size_t size) {
  // `size` must be at least the 69 bytes of head and tail, or the unsigned subtraction wraps
  // around. For 100 bytes the nonce gets 100 - 67 - 2 = 31 letters.
  return kPongHead + std::string(size - kPongHead.size() - kPongTail.size(), 'x') + kPongTail;
}
std::size_t nonce_size_of_pong(std::size_t size) {
  return size - kPongHead.size() - kPongTail.size();
}

// Repeats until every byte is written, as a pipe may accept only part of a large write. A failed
// assertion leaves just this helper, not the test that called it.
void write_fully(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// The connector's standard output as the host sees it: the read end in a FrameReader, the write
// end as a plain descriptor for the test to play the connector.
class FrameReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ends = make_pipe();
    ASSERT_TRUE(ends.has_value()) << ends.error();
    auto pipe = AsyncPipe::adopt(io_.get_executor(), ends->read_end);
    ASSERT_TRUE(pipe.has_value()) << pipe.error();
    // From here the reader owns the read end, while the write end stays a plain descriptor that
    // the fixture closes.
    reader_.emplace(std::move(*pipe));
    connector_ = ends->write_end;
  }
  void TearDown() override {
    // The thread must be finished before the descriptor is closed, because it still writes to that
    // number.
    if (writer_thread_.joinable()) writer_thread_.join();
    close_connector();
  }
  void close_connector() {
    if (connector_ >= 0) ::close(connector_);
    // Marks the end as closed, so a test may close it early and TearDown can call this again
    // without harm.
    connector_ = -1;
  }
  // Writes from another thread so that writes larger than the pipe's capacity do not block the
  // test before the reader runs.
  void write_in_background(std::string bytes) {
    // The thread gets its own copy of the descriptor and the bytes. Only one such thread may be in
    // use per test, since assigning over a thread that has not been joined terminates the program.
    writer_thread_ =
        std::thread([fd = connector_, bytes = std::move(bytes)] { write_fully(fd, bytes); });
  }

  // Reads one frame and blocks until there is a frame or an error. The reader lives on between
  // calls, so bytes left over from one read are there for the next.
  expected<ConnectorToHostMessage, FrameError> read(std::uint64_t timeout_ms = kLongTimeoutMs,
                                                    std::string_view phase = "protocol message",
                                                    std::uint64_t limit = kLimit) {
    std::optional<expected<ConnectorToHostMessage, FrameError>> result;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto read = co_await read_frame(*reader_, limit, timeout_ms, phase);
          if (read) {
            result.emplace(**read);
          } else {
            result.emplace(unexpected(std::move(read).error()));
          }
          // As the program's runtime returns a finished read to its caller: the pipe's deadline
          // timer stays armed for the next read and is not waited for.
          io_.stop();
        },
        asio::detached);
    io_.run();
    // A stopped context would return from run() at once, so without this the second read of a test
    // would never execute.
    io_.restart();
    return std::move(*result);
  }

  // Declared before the reader so that it is destroyed after it: the pipe inside the reader was
  // created on this context's executor.
  asio::io_context io_;
  std::optional<FrameReader> reader_;
  int connector_ = -1;
  std::thread writer_thread_;
};

// Compares only the start of the text, so a caller can leave out the parser's own wording after a
// fixed prefix.
void expect_error(const expected<ConnectorToHostMessage, FrameError>& result, FrameError::Kind kind,
                  std::string_view text_prefix) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().text.substr(0, text_prefix.size()), text_prefix) << result.error().text;
}

TEST_F(FrameReadTest, FrameOfExactlyTheLimitIsAccepted) {
  // The limit applies to the document without its line feed, so 65537 bytes in all pass through
  // the pipe here.
  write_in_background(pong_of_size(kLimit) + "\n");
  auto result = read();
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(std::get<PongMessage>(*result).nonce.size(), nonce_size_of_pong(kLimit));
}

TEST_F(FrameReadTest, ByteBeyondTheLimitFailsWithoutWaitingForTheLineFeed) {
  // No line feed and the pipe stays open: a reader that waited for the end of the line would run
  // into the (long) deadline instead.
  write_in_background(std::string(kLimit + 1, ' '));
  const auto started = std::chrono::steady_clock::now();
  expect_error(read(), FrameError::Kind::kProtocolViolation,
               "connector frame exceeds 64 KiB limit");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kLongTimeoutMs));
}

TEST_F(FrameReadTest, LimitTextNamesTheLimit) {
  // One byte more than the limit of 10, and few enough for the pipe to take without a reader.
  write_fully(connector_, std::string(11, 'x'));
  expect_error(read(kLongTimeoutMs, "protocol message", 10), FrameError::Kind::kProtocolViolation,
               "connector frame exceeds 10-byte limit");
}

TEST_F(FrameReadTest, FrameAtTheLimitWithoutLineFeedTimesOut) {
  // At exactly the limit the line feed could still follow, so the reader has to go on waiting and
  // the outcome is a timeout, not an oversized frame.
  write_in_background(std::string(kLimit, ' '));
  expect_error(read(300, "protocol message"), FrameError::Kind::kLifecycleTimeout,
               "protocol message");
}

TEST_F(FrameReadTest, EachReadKeepsItsOwnDeadlineAfterAReadThatWaited) {
  // The pipe's deadline timer outlives a read that found data and serves the next one, whose
  // deadline may be later or earlier: a timeout comes neither before the read's own deadline
  // nor much after it.
  const std::string pong = pong_of_size(100) + "\n";
  struct Case {
    std::uint64_t first_ms, second_ms;
  };
  // The first case moves from a deadline of 300 ms to a later one of 600 ms, the second from 20
  // seconds to an earlier one of 100 ms. A timer left at its old setting would fire too soon in
  // the first and far too late in the second.
  for (const Case c : {Case{300, 600}, Case{kLongTimeoutMs, 100}}) {
    std::thread writer([fd = connector_, pong] {
      // The delay makes the read find an empty pipe, so that it really waits and arms the timer.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      write_fully(fd, pong);
    });
    ASSERT_TRUE(read(c.first_ms).has_value());  // waited for the pong
    writer.join();
    const auto started = std::chrono::steady_clock::now();
    expect_error(read(c.second_ms), FrameError::Kind::kLifecycleTimeout, "protocol message");
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound catches the early timeout, the upper bound below the late one.
    EXPECT_GE(took, std::chrono::milliseconds(c.second_ms)) << c.first_ms << " then " << c.second_ms;
    EXPECT_LT(took, std::chrono::milliseconds(kLongTimeoutMs)) << c.first_ms << " then " << c.second_ms;
  }
}

TEST_F(FrameReadTest, TwoFramesInOneWriteAreReadInTurn) {
  // Both lines are in the pipe before the first read, so that read may take in the second frame
  // too and must keep it for the next call.
  write_fully(connector_,
              R"({"type":"connector.pong","sessionId":"s","occurredAt":"t","nonce":"1"})"
              "\n"
              R"({"type":"connector.pong","sessionId":"s","occurredAt":"t","nonce":"2"})"
              "\n");
  auto first = read();
  auto second = read();
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(std::get<PongMessage>(*first).nonce, "1");
  EXPECT_EQ(std::get<PongMessage>(*second).nonce, "2");
}

TEST_F(FrameReadTest, FrameSpanningManyWritesIsAssembled) {
  const std::string frame = pong_of_size(20000);
  writer_thread_ = std::thread([fd = connector_, frame] {
    // Cuts 20000 bytes into 25 pieces of 777 and a last one of 575, which substr() shortens by
    // itself. The line feed follows in a write of its own.
    for (std::size_t i = 0; i < frame.size(); i += 777) {
      write_fully(fd, frame.substr(i, 777));
      std::this_thread::yield();
    }
    write_fully(fd, "\n");
  });
  auto result = read();
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(std::get<PongMessage>(*result).nonce, std::string(nonce_size_of_pong(20000), 'x'));
}

// JSON counts a carriage return as whitespace, so the parser accepts it after the document and
// lines ending in CR LF need no special handling.
TEST_F(FrameReadTest, CarriageReturnBeforeLineFeedIsWhitespace) {
  write_fully(connector_,
              "{\"type\":\"connector.pong\",\"sessionId\":\"s\",\"occurredAt\":\"t\","
              "\"nonce\":\"n\"}\r\n");
  auto result = read();
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(std::get<PongMessage>(*result).nonce, "n");
}

TEST_F(FrameReadTest, EmptyLineIsAProtocolViolation) {
  write_fully(connector_, "\n");
  auto result = read();
  // An empty line is not skipped: it reaches the parser as an empty document, and the error says
  // that the input ended.
  expect_error(result, FrameError::Kind::kProtocolViolation, "invalid strict connector frame: ");
  EXPECT_NE(result.error().text.find("EOF"), std::string::npos) << result.error().text;
}

TEST_F(FrameReadTest, SecondDocumentOnTheLineIsTrailingCharacters) {
  write_fully(connector_,
              R"({"type":"connector.pong","sessionId":"s","occurredAt":"t","nonce":"n"} {})"
              "\n");
  auto result = read();
  // The second document is valid JSON in itself, so it is the rule of one document per line that
  // rejects it.
  expect_error(result, FrameError::Kind::kProtocolViolation, "invalid strict connector frame: ");
  EXPECT_NE(result.error().text.find("trailing characters"), std::string::npos);
}

TEST_F(FrameReadTest, HalfAFrameThenEndOfStreamIsClosedStdout) {
  write_fully(connector_, R"({"type":"connector.pong","sess)");
  close_connector();
  auto result = read();
  ASSERT_FALSE(result.has_value());
  // End of stream inside a frame counts as a failure of the process, not of the protocol: the half
  // document is never parsed.
  EXPECT_EQ(result.error(),
            (FrameError{FrameError::Kind::kProcessFailure, "connector closed stdout"}));
}

TEST_F(FrameReadTest, HalfAFrameThenSilenceTimesOutWithThePhase) {
  write_fully(connector_, R"({"type":"connector.pong","sess)");
  const auto started = std::chrono::steady_clock::now();
  auto result = read(200, "health pong");
  ASSERT_FALSE(result.has_value());
  // The phase passed to read_frame() becomes the error text as it stands, and to_failure() puts
  // the sentence around it.
  EXPECT_EQ(result.error(), (FrameError{FrameError::Kind::kLifecycleTimeout, "health pong"}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(result.error().to_failure().text(), "connector timed out during health pong");
}

TEST_F(FrameReadTest, PartialFrameIsDroppedAfterATimeout) {
  write_fully(connector_, R"({"type":"connector.pong",)");
  // The timeout discards the bytes read so far. A reader that kept them would join both halves
  // into a valid pong, and the second read would succeed.
  expect_error(read(50), FrameError::Kind::kLifecycleTimeout, "protocol message");
  // The rest of the interrupted frame now reads as a frame of its own.
  write_fully(connector_, R"("sessionId":"s","occurredAt":"t","nonce":"n"})"
                          "\n");
  expect_error(read(), FrameError::Kind::kProtocolViolation, "invalid strict connector frame: ");
}

TEST_F(FrameReadTest, DataAlreadyWaitingWinsOverAnExpiredDeadline) {
  write_fully(connector_,
              R"({"type":"connector.pong","sessionId":"s","occurredAt":"t","nonce":"n"})"
              "\n");
  // With a timeout of 0 the deadline has passed before the read begins, yet a complete frame
  // already in the pipe is still delivered.
  auto result = read(0, "identity handshake");
  ASSERT_TRUE(result.has_value()) << result.error().text;
}

TEST_F(FrameReadTest, ReadCancelledFromOutsideEndsWithoutAnException) {
  // A caller may bound a read by a deadline of its own; the read must then end promptly, as a
  // value, rather than wait again or throw through the caller.
  std::optional<expected<ConnectorToHostMessage, FrameError>> result;
  bool completed = true;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto read = [&]() -> asio::awaitable<void> {
          auto read = co_await read_frame(*reader_, kLimit, kLongTimeoutMs, "protocol message");
          // Only an error is stored. A read that somehow succeeded would leave `result` empty and
          // fail the assertion at the end.
          if (!read) result.emplace(unexpected(std::move(read).error()));
        };
        // The outer deadline of 50 ms cancels the inner read, whose own deadline is 20 seconds
        // away, and run_until() reports false because the read did not finish in time.
        completed = co_await run_until(read(), deadline_after(50));
      },
      asio::detached);
  const auto started = std::chrono::steady_clock::now();
  // Nothing calls stop() here, so run() returns only once no work is left. The time check below
  // thus also shows that the reader's 20 second timer is no longer pending.
  io_.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kLongTimeoutMs));
  EXPECT_FALSE(completed);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error().kind, FrameError::Kind::kLifecycleTimeout);
}

TEST_F(FrameReadTest, IdleTimeoutsOnAMultiThreadedRuntimeLoseNoFrame) {
  // The session runs on a runtime with several threads, and its idle reads time out often (each
  // one then pings). Whole frames are written in single writes (below PIPE_BUF), so a timeout
  // never cuts a frame and every frame must arrive, in order.
  constexpr int kFrames = 600;
  writer_thread_ = std::thread([fd = connector_] {
    for (int i = 0; i < kFrames; ++i) {
      write_fully(fd, R"({"type":"connector.pong","sessionId":"s","occurredAt":"t","nonce":")" +
                          std::to_string(i) + "\"}\n");
      // Pauses 12 times over the 600 frames, each for 3 ms. That is longer than the 1 ms timeout
      // of the reads, so some of them find nothing and expire.
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  int received = 0;
  int timeouts = 0;
  std::string failure;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        while (received < kFrames) {
          auto result = co_await read_frame(*reader_, kLimit, 1, "protocol message");
          if (!result) {
            if (result.error().kind == FrameError::Kind::kLifecycleTimeout) {
              ++timeouts;
              // A timeout is expected and the same reader is used again; any other error ends the
              // loop and is reported after both threads are done.
              continue;
            }
            failure = result.error().text;
            co_return;
          }
          const auto& nonce = std::get<PongMessage>(**result).nonce;
          // The nonce is the number of the frame, so a lost, repeated or reordered frame shows at
          // the first position that does not match.
          if (nonce != std::to_string(received)) {
            failure = "frame " + nonce + " arrived as number " + std::to_string(received);
            co_return;
          }
          ++received;
        }
      },
      asio::detached);
  // Two threads serve the context, so the coroutine may resume on either. There is only the one
  // coroutine, so its counters are not touched by both at once, and the test reads them after the
  // join.
  std::thread second([this] { io_.run(); });
  io_.run();
  second.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(received, kFrames);
  // Without any timeout the test would have proved nothing about frames that arrive around one.
  EXPECT_GT(timeouts, 0);
}

// The connector's standard input as the session writes it: an encoded frame, then the pipe's
// write end; the read end is kept by the test.
class FrameWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ends = make_pipe();
    ASSERT_TRUE(ends.has_value()) << ends.error();
    auto pipe = AsyncPipe::adopt(io_.get_executor(), ends->write_end);
    ASSERT_TRUE(pipe.has_value()) << pipe.error();
    writer_.emplace(std::move(*pipe));
    // The test's end is set to non-blocking below, so that drain() stops when the pipe is empty
    // instead of waiting for more.
    connector_ = ends->read_end;
    ::fcntl(connector_, F_SETFL, ::fcntl(connector_, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    if (connector_ >= 0) ::close(connector_);
  }
  // Encodes first and touches the pipe only if that succeeds. A write error arrives as text and is
  // wrapped as a process failure, the class the reading side uses for a closed stdout.
  expected<void, FrameError> write(const HostToConnectorMessage& message, std::uint64_t limit) {
    std::optional<expected<void, FrameError>> result;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto bytes = encode_frame(message, limit);
          if (!bytes) {
            result.emplace(unexpected(std::move(bytes).error()));
            co_return;
          }
          auto written = co_await writer_->write_all(*bytes);
          if (!written) {
            result.emplace(unexpected(
                FrameError{FrameError::Kind::kProcessFailure, std::move(written).error()}));
            co_return;
          }
          // Stores a successful outcome, which for expected<void> carries no value.
          result.emplace();
        },
        asio::detached);
    io_.run();
    io_.restart();
    return std::move(*result);
  }
  std::string drain() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(connector_, buffer, sizeof buffer);
      // The write end stays open, so an empty pipe shows up as an error from the non-blocking read
      // rather than as end of stream. Both end the loop.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  asio::io_context io_;
  std::optional<AsyncPipe> writer_;
  int connector_ = -1;
};

TEST_F(FrameWriteTest, WritesOneFrameWithLineFeed) {
  const ReceiptMessage receipt{"s", "e1", "duplicate", std::nullopt};
  ASSERT_TRUE(write(receipt, kLimit).has_value());
  EXPECT_EQ(drain(), encode_host_message(receipt) + "\n");
}

TEST_F(FrameWriteTest, DocumentOfExactlyTheLimitIsSentAndOneByteMoreIsNot) {
  const StopMessage stop{"s", "Vorhal test boundary reached"};
  // The limit covers the document alone: with a limit of `size` the pipe receives `size` + 1
  // bytes, and with `size` - 1 the message is refused.
  const std::uint64_t size = encode_host_message(stop).size();
  ASSERT_TRUE(write(stop, size).has_value());
  EXPECT_EQ(drain().size(), size + 1);

  auto refused = write(stop, size - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (FrameError{FrameError::Kind::kProtocolViolation,
                                         "host frame exceeds connector message limit"}));
  EXPECT_EQ(drain(), "");  // nothing reached the pipe
}

TEST_F(FrameWriteTest, LargeFrameIsWrittenWhileTheReaderDrains) {
  InitializeMessage initialize;
  initialize.sessionId = "s";
  // 200000 bytes are more than a Linux pipe holds by default, so write_all() has to wait for the
  // reader and carry on after a partial write.
  initialize.configuration["blob"] = std::string(200000, 'b');
  std::string received;
  // The thread switches its end back to blocking, so that read() waits for the next part instead
  // of failing while the pipe is empty. It stops when the last byte received is the line feed.
  std::thread reader([&, fd = connector_] {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buffer[8192];
    while (received.empty() || received.back() != '\n') {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  // The limit is raised to 1048576 bytes because this message is far beyond kLimit.
  auto result = write(initialize, 1u << 20);
  // `received` belongs to the thread until it is joined.
  reader.join();
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(received, encode_host_message(initialize) + "\n");
}

TEST_F(FrameWriteTest, ClosedConnectorGivesBrokenPipeNotASignal) {
  ::close(connector_);
  // Keeps TearDown from closing the same descriptor number a second time.
  connector_ = -1;
  // With no read end left the kernel answers EPIPE, error 32, and by default also raises SIGPIPE,
  // which would end the whole test program. Getting a result at all shows that the signal did not
  // do so.
  auto result = write(StartMessage{"s"}, kLimit);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (FrameError{FrameError::Kind::kProcessFailure, "Broken pipe (os error 32)"}));
  EXPECT_EQ(result.error().to_failure().text(),
            "connector process failed: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace vorhal::supervisor
