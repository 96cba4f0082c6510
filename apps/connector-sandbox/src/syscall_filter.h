// The seccomp layer of the Linux backend: the connector gets no socket of its own except Unix
// stream and seqpacket sockets, and can neither connect nor bind one, so the inherited broker
// descriptors stay its only way out. It holds on kernels whose Landlock has no network rules.
#pragma once

#include <string>

#include "support/expected.h"

namespace vorhal::sandbox {

class SyscallFilter {
 public:
  // Built in the launcher, where a failure can still be reported as a message.
  static vorhal::expected<SyscallFilter, std::string> build();
  SyscallFilter(SyscallFilter&& other) noexcept;
  SyscallFilter& operator=(SyscallFilter&&) = delete;
  ~SyscallFilter();

  // Installs the filter on the calling thread; 0 or errno.
  int load() const;

 private:
  explicit SyscallFilter(void* context) : context_(context) {}
  void* context_;
};

}  // namespace vorhal::sandbox
