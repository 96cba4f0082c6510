#include "trace_writer.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace vorhal::trace {
namespace {

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Length of the valid UTF-8 sequence starting at p, or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  std::size_t n;
  std::uint32_t code;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  if ((n == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
      (n == 4 && (code < 0x10000 || code > 0x10FFFF))) {
    return 0;
  }
  return n;
}

}  // namespace

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string json_quote(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c >= 0x80) {
      const std::size_t n = utf8_sequence(p, left);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++p;
        --left;
        continue;
      }
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      left -= n;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++p;
    --left;
  }
  out += '"';
  return out;
}

TraceWriter::TraceWriter(std::string folder, unsigned attempt, std::string begin_fields)
    : folder_(std::move(folder)), attempt_(attempt), begin_fields_(std::move(begin_fields)) {}

TraceWriter::~TraceWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool TraceWriter::open() {
  if (open_segment()) return true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return false;
}

bool TraceWriter::open_segment() {
  const unsigned next = segment_ + 1;
  const std::string path = folder_ + "/" + segment_file_name(attempt_, next);
  // Never through a link or over a file someone placed there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  segment_ = next;
  segment_bytes_ = 0;
  // The first segment holds the handshake and stays; of the others only the last few do.
  if (segment_ > 1 + kKeptSegmentsAtEnd) {
    const unsigned drop = segment_ - kKeptSegmentsAtEnd;
    ::unlink((folder_ + "/" + segment_file_name(attempt_, drop)).c_str());
    dropped_through_ = drop;
  }
  std::string fields = "{" + begin_fields_ + ",\"segment\":";
  append_number(fields, segment_);
  fields += ",\"droppedSegments\":";
  if (dropped_through_ >= 2) {
    fields += "[2,";
    append_number(fields, dropped_through_);
    fields += "]";
  } else {
    fields += "null";
  }
  fields += "}";
  record(kBegin, monotonic_ns(), fields, 0);
  return write_pending();
}

void TraceWriter::record(std::string_view tag, std::uint64_t time_ns, std::string_view payload,
                         std::uint64_t extra) {
  if (fd_ < 0) return;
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
  if (fd_ < 0 || pending_.empty()) return;
  if (!write_pending()) {
    ::close(fd_);
    fd_ = -1;
    pending_.clear();
    return;
  }
  if (segment_bytes_ >= kSegmentBytes && !open_segment()) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool TraceWriter::write_pending() {
  const char* p = pending_.data();
  std::size_t left = pending_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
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
