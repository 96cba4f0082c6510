// Frame codec throughput: decoding an observation frame, encoding a receipt, and reading frames
// through a real pipe with read_frame against a plain blocking line reader over the same pipe.
//
// Run: build-bench/bench/frame_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "supervisor/frame_codec.h"
#include "supervisor/frame_format.h"

namespace {

namespace asio = boost::asio;
using namespace vorhal;
using namespace vorhal::supervisor;

constexpr int kPipeFrames = 100000;

// A typical observation as a connector sends it: about 300 bytes.
const std::string kObservationFrame =
    R"({"type":"connector.observation","sessionId":"sidecar_session_5f0c7a52-94d1-4c1e-8a0e-)"
    R"(6a1f2b3c4d5e","observation":{"sourceEventId":"evt-000123","protocol":{"type":)"
    R"("weather.reading","contractVersion":3,"payloadSchemaDigest":"sha256:9f86d081884c7d659a2)"
    R"(feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},"sourceId":"station-1","occurredAt":)"
    R"("2026-12-15T03:00:00Z","observedAt":"2026-12-15T03:00:01Z","payload":{"celsius":21.5}}})";

void BM_DecodeObservationFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto message = decode_frame(kObservationFrame);
    if (!message) state.SkipWithError(message.error().text.c_str());
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kObservationFrame.size()));
  state.counters["frame_bytes"] = static_cast<double>(kObservationFrame.size());
}
BENCHMARK(BM_DecodeObservationFrame);

// What read_frame does: each frame decoded over the previous message, reusing its storage.
void BM_DecodeObservationFrameInPlace(benchmark::State& state) {
  ConnectorToHostMessage message;
  for (auto _ : state) {
    auto decoded = decode_frame(kObservationFrame, message);
    if (!decoded) state.SkipWithError(decoded.error().text.c_str());
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kObservationFrame.size()));
}
BENCHMARK(BM_DecodeObservationFrameInPlace);

void BM_EncodeReceipt(benchmark::State& state) {
  const HostToConnectorMessage receipt = ReceiptMessage{
      "sidecar_session_5f0c7a52-94d1-4c1e-8a0e-6a1f2b3c4d5e", "evt-000123", "spooled", {}};
  for (auto _ : state) {
    auto frame = encode_frame(receipt, 65536);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeReceipt);

std::string pipe_stream() {
  std::string stream;
  stream.reserve((kObservationFrame.size() + 1) * kPipeFrames);
  for (int i = 0; i < kPipeFrames; ++i) {
    stream += kObservationFrame;
    stream += '\n';
  }
  return stream;
}

// Runs `read_all` once against a pipe that a writer thread fills with `stream`; returns the frames
// read (-1 when no pipe could be made).
template <class F>
int read_filled_pipe(const std::string& stream, F&& read_all) {
  auto ends = make_pipe();
  if (!ends) return -1;
  std::thread writer([&stream, fd = ends->write_end] {
    std::size_t done = 0;
    while (done < stream.size()) {
      const ssize_t n = ::write(fd, stream.data() + done, stream.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const int frames = read_all(ends->read_end);
  writer.join();
  return frames;
}

template <class F>
void with_filled_pipe(benchmark::State& state, F&& read_all) {
  const std::string stream = pipe_stream();
  for (auto _ : state) {
    if (read_filled_pipe(stream, read_all) != kPipeFrames) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kPipeFrames);
}

// The baseline: blocking read(2) into 8 KiB and memchr for line ends, no decoding.
int plain_line_reader(int fd, bool decode) {
  char buffer[8192];
  std::string partial;
  int frames = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    const char* p = buffer;
    const char* end = buffer + n;
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!lf) {
        partial.append(p, end);
        break;
      }
      std::string_view line;
      if (partial.empty()) {
        line = std::string_view(p, lf - p);
      } else {
        partial.append(p, lf);
        line = partial;
      }
      if (decode) benchmark::DoNotOptimize(decode_frame(line));
      benchmark::DoNotOptimize(line.data());
      ++frames;
      partial.clear();
      p = lf + 1;
    }
  }
  ::close(fd);
  return frames;
}

void BM_PipePlainLineReader(benchmark::State& state) {
  with_filled_pipe(state, [](int fd) { return plain_line_reader(fd, false); });
}
BENCHMARK(BM_PipePlainLineReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipePlainLineReaderWithDecode(benchmark::State& state) {
  with_filled_pipe(state, [](int fd) { return plain_line_reader(fd, true); });
}
BENCHMARK(BM_PipePlainLineReaderWithDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// read_frame (framing, deadline and decoding) on an io_context, or only the framing part.
int frame_reader(int fd, bool decode, std::uint64_t timeout_ms = 3000) {
  asio::io_context io;
  auto pipe = AsyncPipe::adopt(io.get_executor(), fd);
  if (!pipe) return -1;
  FrameReader reader(std::move(*pipe));
  int frames = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          if (decode) {
            auto message = co_await read_frame(reader, 65536, timeout_ms, "protocol message");
            if (!message) co_return;
          } else {
            auto frame = reader.start_frame(65536);
            if (!frame) frame = co_await reader.rest_of_frame(timeout_ms, "protocol message");
            if (!*frame) co_return;
          }
          ++frames;
        }
      },
      asio::detached);
  io.run();
  return frames;
}

void BM_PipeReadFrame(benchmark::State& state) {
  with_filled_pipe(state, [](int fd) { return frame_reader(fd, true); });
}
BENCHMARK(BM_PipeReadFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipeNextFrameWithoutDecode(benchmark::State& state) {
  with_filled_pipe(state, [](int fd) { return frame_reader(fd, false); });
}
BENCHMARK(BM_PipeNextFrameWithoutDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bound itself: in each iteration the plain reader and read_frame take the same stream in
// turn; counters give each one's wall time and read_frame's ratio to the plain reader.
void BM_PipeReadFrameAgainstPlainReader(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string stream = pipe_stream();
  double plain = 0;
  double framed = 0;
  for (auto _ : state) {
    auto started = Clock::now();
    const int plain_frames =
        read_filled_pipe(stream, [](int fd) { return plain_line_reader(fd, false); });
    plain += std::chrono::duration<double>(Clock::now() - started).count();
    started = Clock::now();
    const int read_frames = read_filled_pipe(stream, [](int fd) { return frame_reader(fd, true); });
    framed += std::chrono::duration<double>(Clock::now() - started).count();
    if (plain_frames != kPipeFrames || read_frames != kPipeFrames) {
      state.SkipWithError("short read");
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain / iterations * 1e3;
  state.counters["read_frame_ms"] = framed / iterations * 1e3;
  state.counters["ratio"] = framed / plain;
}
BENCHMARK(BM_PipeReadFrameAgainstPlainReader)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same without a deadline: isolates the cost of arming the timer on each readiness wait.
void BM_PipeNextFrameWithoutDeadline(benchmark::State& state) {
  with_filled_pipe(state, [](int fd) { return frame_reader(fd, false, UINT64_MAX); });
}
BENCHMARK(BM_PipeNextFrameWithoutDeadline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
