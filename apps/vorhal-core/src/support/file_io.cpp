#include "support/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"
#include "support/large_pages.h"

namespace vorhal {
namespace {

// The descriptor, or -1 with errno set.
int open_for_reading(const std::string& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  return raw;
}

}  // namespace

expected<void, int> read_file_with(const std::string& path,
                                   const std::function<void(std::string_view)>& consume) {
  const int raw = open_for_reading(path);
  if (raw < 0) return unexpected(errno);
  UniqueFd fd(raw);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (n == 0) return {};
    consume(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

expected<std::string, int> read_file(const std::string& path) {
  const int raw = open_for_reading(path);
  if (raw < 0) return unexpected(errno);
  UniqueFd fd(raw);
  // Read straight into the result. The size is only a hint: the file may grow or shrink while it
  // is read, so reading goes on until the end of the file whatever the size said.
  struct stat info {};
  std::size_t capacity = 65536;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  std::string bytes;
  std::size_t size = 0;
  int error = 0;
  while (error == 0) {
    bool ended = false;
    // The buffer is not cleared first: read() fills what is kept.
    const std::size_t want = std::max(capacity, size);
    // The callback's own size argument is not used: this library passes the new capacity.
    bytes.resize_and_overwrite(want, [&](char* data, std::size_t) {
      const std::size_t room = want;
      if (size == 0) prefault(data, room);
      while (size < room) {
        const ssize_t n = ::read(fd.get(), data + size, room - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = errno;
          break;
        }
        if (n == 0) {
          ended = true;
          break;
        }
        size += static_cast<std::size_t>(n);
      }
      return size;
    });
    if (ended) break;
    capacity = 2 * bytes.size();
  }
  if (error != 0) return unexpected(error);
  return bytes;
}

expected<void, int> write_file_with(const std::string& path,
                                    const std::function<bool(const FileAppender&)>& produce) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return unexpected(errno);
  int error = 0;
  const bool produced = produce([raw, &error](std::string_view bytes) {
    while (error == 0 && !bytes.empty()) {
      const ssize_t n = ::write(raw, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return error == 0;
  });
  // A failing close can be the first report of a failed write (NFS, full disk); not retried.
  if (::close(raw) != 0 && error == 0) error = errno;
  if (error != 0) return unexpected(error);
  if (!produced) return unexpected(0);
  return {};
}

expected<void, int> write_file(const std::string& path, std::string_view bytes) {
  return write_file_with(path, [bytes](const FileAppender& append) { return append(bytes); });
}

}  // namespace vorhal
