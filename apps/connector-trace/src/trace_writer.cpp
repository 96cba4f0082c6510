/*
 * Buffers trace records in memory and writes them to numbered segment files. open must succeed
 * before record keeps anything, record only appends to the buffer, and flush does the writing and
 * starts the next segment once the current one is large enough. After a failed write or segment
 * change the descriptor is closed, and later records are silently dropped.
 */
#include "trace_writer.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/json_table_writer.h"

namespace vorhal::trace {
namespace {

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 characters are enough and to_chars cannot fail.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

TraceWriter::TraceWriter(std::string folder, unsigned attempt, BeginRecord begin)
    : folder_(std::move(folder)), attempt_(attempt), begin_(std::move(begin)) {}

TraceWriter::~TraceWriter() = default;

bool TraceWriter::open() {
  if (open_segment()) return true;
  fd_.reset();
  return false;
}

bool TraceWriter::open_segment() {
  const unsigned next = segment_ + 1;
  const std::string path = folder_ + "/" + segment_file_name(attempt_, next);
  // Never through a link or over a file someone placed there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fd_.reset(fd);
  segment_ = next;
  segment_bytes_ = 0;
  // The first segment holds the handshake and stays; of the others only the last few do.
  if (segment_ > 1 + kKeptSegmentsAtEnd) {
    // One file is dropped per new segment. If three were kept at the end, segment 5 would remove 2
    // and segment 6 would remove 3, so the dropped range always starts at 2.
    const unsigned drop = segment_ - kKeptSegmentsAtEnd;
    ::unlink((folder_ + "/" + segment_file_name(attempt_, drop)).c_str());
    dropped_through_ = drop;
  }
  begin_.segment = segment_;
  if (dropped_through_ >= 2) {
    begin_.droppedSegments = std::vector<std::uint32_t>{2, dropped_through_};
  } else {
    begin_.droppedSegments.reset();
  }
  // The buffer is empty when a segment changes, which makes this the new file's first record.
  record(kBegin, monotonic_ns(), records::to_json(begin_), 0);
  return write_pending();
}

void TraceWriter::record(std::string_view tag, std::uint64_t time_ns, std::string_view payload,
                         std::uint64_t extra) {
  if (!fd_) return;
  pending_.append(tag);
  pending_ += ' ';
  append_number(pending_, ++sequence_);
  pending_ += ' ';
  append_number(pending_, time_ns);
  pending_ += ' ';
  append_number(pending_, payload.size());
  pending_ += ' ';
  append_number(pending_, extra);
  pending_ += '\n';
  pending_.append(payload);
  pending_ += '\n';
}

void TraceWriter::flush() {
  if (!fd_ || pending_.empty()) return;
  if (!write_pending()) {
    fd_.reset();
    pending_.clear();
    return;
  }
  // The size is checked only after the whole buffer is written, so a record never spans two files,
  // though a segment may exceed the limit.
  if (segment_bytes_ >= kSegmentBytes && !open_segment()) fd_.reset();
}

bool TraceWriter::write_pending() {
  const char* p = pending_.data();
  std::size_t left = pending_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  segment_bytes_ += pending_.size();
  pending_.clear();
  return true;
}

}  // namespace vorhal::trace
