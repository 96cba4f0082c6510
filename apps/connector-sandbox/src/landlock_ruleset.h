// Landlock, the Linux backend's file-system, TCP and scoping layer. The kernel headers on the
// build machine may predate the newer ABIs, so the constants this layer needs are its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/unique_fd.h"

namespace vorhal::sandbox::landlock {

// The kernel's Landlock ABI version, 0 when Landlock is missing or disabled.
int abi_version();

// The accesses a ruleset handles (denies unless a rule allows them) on a given ABI.
struct Plan {
  std::uint64_t handled_fs = 0;
  std::uint64_t handled_net = 0;  // TCP bind and connect, from ABI 4
  std::uint64_t scoped = 0;       // abstract Unix sockets and signals, from ABI 6
};

// Fails closed: without Landlock the connector would run unconfined.
vorhal::expected<Plan, std::string> plan_for_abi(int abi);

struct Grants {
  std::string executable;
  std::optional<std::string> interpreter;  // the executable's ELF interpreter, if it has one
  std::string workdir;
  bool storage_write = false;
};

// A ruleset descriptor (close-on-exec) that allows exactly the grants; the error is the message.
vorhal::expected<UniqueFd, std::string> build_ruleset(const Plan& plan, const Grants& grants);

// Applies the ruleset to the calling thread. Returns 0 or errno. Needs no_new_privs (or
// CAP_SYS_ADMIN) first.
int restrict_self(int ruleset_fd);

}  // namespace vorhal::sandbox::landlock
