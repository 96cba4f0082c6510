#include "trace_location.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "trace_format.h"

namespace vorhal::trace {
namespace {

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

bool make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  // An existing link is not followed: the folder must be a real directory.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool write_small_file(const std::string& path, std::string_view bytes) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<TraceLocation> locate_trace(std::string_view workdir) {
  while (workdir.size() > 1 && workdir.ends_with('/')) workdir.remove_suffix(1);
  if (workdir.empty() || workdir.front() != '/') return std::nullopt;
  const std::string_view key = last_component(workdir);
  const std::string_view states = parent(workdir);
  const std::string_view orvane = parent(states);
  if (key.empty() || key == "." || key == ".." || last_component(states) != kStateFolder ||
      last_component(orvane) != kProjectFolder) {
    return std::nullopt;
  }
  TraceLocation location;
  location.state_dir = std::string(workdir);
  location.state_key = std::string(key);
  location.project_dir = std::string(parent(orvane));
  location.folder = std::string(orvane) + "/" + std::string(kTraceFolder) + "/" + location.state_key;
  return location;
}

std::string state_dir_identity(const std::string& state_dir) {
  struct statx sx {};
  if (::statx(AT_FDCWD, state_dir.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return {};
  std::string identity = std::to_string(sx.stx_dev_major) + ":" + std::to_string(sx.stx_dev_minor) +
                         ":" + std::to_string(sx.stx_ino);
  // Without a birth time a recreated directory may get its old inode number back; the explainer
  // then also matches attempts against the report.
  if (sx.stx_mask & STATX_BTIME) {
    identity.append(":")
        .append(std::to_string(sx.stx_btime.tv_sec))
        .append(".")
        .append(std::to_string(sx.stx_btime.tv_nsec));
  }
  return identity;
}

std::optional<unsigned> prepare_trace_folder(const TraceLocation& location,
                                             const std::string& identity) {
  const std::string orvane(parent(parent(location.folder)));
  const std::string traces(parent(location.folder));
  if (!make_directory(orvane) || !make_directory(traces) || !make_directory(location.folder)) {
    return std::nullopt;
  }
  const std::string run_file = location.folder + "/" + std::string(kRunFile);
  const auto previous = read_small_file(run_file);
  const bool same_run = previous && !identity.empty() && *previous == identity;

  std::map<unsigned, std::vector<std::string>> attempts;
  if (DIR* dir = ::opendir(location.folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      unsigned attempt = 0, segment = 0;
      if (parse_segment_file_name(entry->d_name, attempt, segment)) {
        attempts[attempt].push_back(entry->d_name);
      }
    }
    ::closedir(dir);
  } else {
    return std::nullopt;
  }
  auto remove_attempt = [&](const std::vector<std::string>& names) {
    for (const auto& name : names) ::unlinkat(AT_FDCWD, (location.folder + "/" + name).c_str(), 0);
  };
  if (!same_run) {
    for (const auto& [attempt, names] : attempts) remove_attempt(names);
    attempts.clear();
    if (!write_small_file(run_file, identity)) return std::nullopt;
  }
  const unsigned next = attempts.empty() ? 1 : attempts.rbegin()->first + 1;
  // The attempt about to start counts as one of the kept ones.
  while (attempts.size() >= static_cast<std::size_t>(kKeptAttempts)) {
    remove_attempt(attempts.begin()->second);
    attempts.erase(attempts.begin());
  }
  return next;
}

}  // namespace vorhal::trace
