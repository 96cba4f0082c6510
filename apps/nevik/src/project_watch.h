// `nevik test --watch`: waits for a change of the project's own files through inotify (the
// kernel tells; nothing polls), every folder below the project but the outputs (artifacts/,
// .orvane/, the folder the build writes the executable into) and .git/. Changes that follow one
// another within the quiet period are one change. wake() ends a wait from another thread (the
// signal thread, on Ctrl-C).
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/expected.h"

namespace vorhal::nevik {

class ProjectWatch {
 public:
  // `excluded`: paths relative to the project (folders or files) whose changes do not count.
  static expected<ProjectWatch, std::string> open(const std::string& project_dir,
                                                  std::set<std::string> excluded);

  enum class Woken { kChanged, kWoken };
  // Waits until a change, then until `quiet` has passed without another; `changed` gets the
  // paths (relative to the project) that changed, in the order first seen.
  Woken wait(std::chrono::milliseconds quiet, std::vector<std::string>& changed);
  // Forgets the changes seen so far (what the build itself wrote).
  void discard();
  // Ends a wait (now or the next one); safe from any thread and from a signal's thread.
  void wake();

 private:
  ProjectWatch() = default;
  void add_tree(const std::string& relative);
  bool counts(const std::string& relative) const;
  // Reads what is there; true when a change that counts was among it.
  bool read_events(std::vector<std::string>& changed);

  std::string root_;
  std::set<std::string> excluded_;
  UniqueFd inotify_;
  UniqueFd wake_;  // an eventfd
  std::map<int, std::string> folders_;  // watch descriptor -> folder, relative ("" the root)
};

// The outputs that never count as a change: artifacts/, .orvane/, .git/ and the build's output
// folder (the first folder of the executable's path inside the project, or the executable itself
// when it lies in the project folder).
std::set<std::string> watch_exclusions(const std::string& project_dir,
                                       const std::string& executable);

}  // namespace vorhal::nevik
