/*
 * Keeps one inotify watch per folder of a project tree and turns the kernel's events into a
 * debounced list of changed relative paths. open() creates the descriptors and walks the tree;
 * read_events() calls add_tree() again when a folder appears, so the map of watches grows while
 * wait() runs. That map is what turns an event's watch descriptor back into a path. wait() polls
 * the inotify descriptor together with an eventfd, which wake() writes to.
 */
#include "project_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "common/os_error.h"
#include "common/state_layout.h"

namespace vorhal::nevik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Plain writes are not asked for, so a file reports once it is closed. IN_ONLYDIR and
// IN_DONT_FOLLOW make the kernel refuse a folder that was replaced by a file or a link after it
// was listed.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                        IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// An editor's scratch files: swap files, backups and vim's probe of the folder.
bool scratch_name(const std::string& name) {
  return name.ends_with("~") || name.ends_with(".swp") || name.ends_with(".swx") ||
         name == "4913" || (name.starts_with(".#"));
}

}  // namespace

std::set<std::string> watch_exclusions(const std::string& project_dir,
                                       const std::string& executable) {
  std::set<std::string> excluded{"artifacts", std::string(layout::kProjectFolder), ".git"};
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(project_dir, ec);
  const fs::path exe = fs::weakly_canonical(executable, ec);
  const fs::path relative = exe.lexically_relative(root);
  // Only the first component goes in: root /p and executable /p/build/bin/app exclude "build". An
  // executable outside the root gives a path that begins with ".." and adds nothing.
  if (!relative.empty() && *relative.begin() != "..") excluded.insert(relative.begin()->string());
  return excluded;
}

expected<ProjectWatch, std::string> ProjectWatch::open(const std::string& project_dir,
                                                       std::set<std::string> excluded) {
  ProjectWatch watch;
  watch.root_ = project_dir;
  watch.excluded_ = std::move(excluded);
  watch.inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.inotify_) return unexpected("cannot watch the project: " + os_error_text(errno));
  watch.wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!watch.wake_) return unexpected("cannot watch the project: " + os_error_text(errno));
  watch.add_tree("");
  // The root is added first, so the map is empty only when the root itself could not be watched; a
  // subfolder that fails is skipped silently.
  if (watch.folders_.empty()) {
    return unexpected("cannot watch the project folder " + project_dir + ": " +
                      os_error_text(errno));
  }
  return watch;
}

bool ProjectWatch::counts(const std::string& relative) const {
  // The path itself or a folder above it is excluded.
  for (std::string path = relative;;) {
    if (excluded_.contains(path)) return false;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path.erase(slash);
  }
  const auto slash = relative.rfind('/');
  return !scratch_name(slash == std::string::npos ? relative : relative.substr(slash + 1));
}

void ProjectWatch::add_tree(const std::string& relative) {
  if (!relative.empty() && !counts(relative)) return;
  const fs::path folder = relative.empty() ? fs::path(root_) : fs::path(root_) / relative;
  // The watch comes before the listing: a subfolder created in between is then either listed or
  // reported as an event. Listing first could miss it for good.
  const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents);
  if (wd < 0) return;
  folders_[wd] = relative;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    add_tree(joined(relative, entry.path().filename().string()));
  }
}

bool ProjectWatch::read_events(std::vector<std::string>& changed) {
  bool any = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    // The descriptor is non-blocking, so the loop drains the queue and ends on EAGAIN.
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Too much at once to tell what: a change all the same.
        any = true;
        continue;
      }
      // The kernel has dropped this watch, for instance after its folder was deleted, so the
      // descriptor no longer names a folder.
      if (event->mask & IN_IGNORED) {
        folders_.erase(event->wd);
        continue;
      }
      const auto folder = folders_.find(event->wd);
      // An event without a name is about the watched folder itself; a deleted subfolder is also
      // reported by name through its parent's watch.
      if (folder == folders_.end() || event->len == 0) continue;
      const std::string path = joined(folder->second, event->name);
      if (!counts(path)) continue;
      if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) add_tree(path);
      // A new file is counted when it is written and closed; a new folder counts at once.
      if ((event->mask & IN_CREATE) && !(event->mask & IN_ISDIR)) continue;
      any = true;
      if (std::ranges::find(changed, path) == changed.end()) changed.push_back(path);
    }
  }
  return any;
}

ProjectWatch::Woken ProjectWatch::wait(std::chrono::milliseconds quiet,
                                       std::vector<std::string>& changed) {
  changed.clear();
  bool seen = false;
  Clock::time_point settles{};
  for (;;) {
    int timeout = -1;
    if (seen) {
      // Rounded up, because 0.4 ms cut down to 0 would end the quiet period early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(settles - Clock::now()).count();
      if (left <= 0) return Woken::kChanged;
      timeout = static_cast<int>(left);
    }
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    // Nothing reads the eventfd, so it stays readable and later waits end here too.
    if (fds[1].revents & POLLIN) return Woken::kWoken;
    if (fds[0].revents & POLLIN) {
      if (read_events(changed)) {
        seen = true;
        // Each batch that counts restarts the period: with 300 ms quiet, changes at 0 and 200 ms
        // return at about 500 ms.
        settles = Clock::now() + quiet;
      }
    }
  }
}

void ProjectWatch::discard() {
  std::vector<std::string> ignored;
  // The events are still processed in full, so folders the build created become watched although
  // their paths are dropped.
  read_events(ignored);
}

void ProjectWatch::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace vorhal::nevik
