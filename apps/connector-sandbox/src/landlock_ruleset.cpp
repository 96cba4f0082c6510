#include "landlock_ruleset.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace vorhal::sandbox::landlock {
namespace {

// The ruleset attribute as of ABI 6 (older headers stop at the first field); the kernel takes a
// prefix of it for older ABIs.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

constexpr unsigned kCreateRulesetVersion = LANDLOCK_CREATE_RULESET_VERSION;
constexpr int kRulePathBeneath = LANDLOCK_RULE_PATH_BENEATH;

constexpr std::uint64_t kFsExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kFsWriteFile = LANDLOCK_ACCESS_FS_WRITE_FILE;
constexpr std::uint64_t kFsReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kFsReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kFsRemoveDir = LANDLOCK_ACCESS_FS_REMOVE_DIR;
constexpr std::uint64_t kFsRemoveFile = LANDLOCK_ACCESS_FS_REMOVE_FILE;
constexpr std::uint64_t kFsMakeDir = LANDLOCK_ACCESS_FS_MAKE_DIR;
constexpr std::uint64_t kFsMakeReg = LANDLOCK_ACCESS_FS_MAKE_REG;
constexpr std::uint64_t kFsMakeSym = LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr std::uint64_t kFsAbi1 = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
// Newer than the oldest headers we build with; the values are the kernel's ABI.
constexpr std::uint64_t kFsRefer = 1ULL << 13;           // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;        // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;        // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;         // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;      // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

// Rights that make sense on a file (the kernel rejects directory-only rights on a file rule).
constexpr std::uint64_t kFileRights =
    kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

constexpr std::uint64_t kRead = kFsReadFile | kFsReadDir;
// Writing below the workdir: files, directories and links; no device nodes, sockets or fifos.
constexpr std::uint64_t kWrite = kFsWriteFile | kFsTruncate | kFsRemoveDir | kFsRemoveFile |
                                 kFsMakeDir | kFsMakeReg | kFsMakeSym | kFsRefer;

// The loader and library locations every dynamically linked program reads; whichever exist.
constexpr const char* kSystemTrees[] = {"/usr", "/lib", "/lib32", "/lib64", "/libx32"};
constexpr const char* kSystemFiles[] = {"/etc/ld.so.cache", "/etc/localtime"};

long create_ruleset(const RulesetAttr* attr, std::size_t size, unsigned flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Adds one rule for `path`. A path that does not exist is skipped when `optional` is set.
vorhal::expected<void, std::string> allow(int ruleset, const std::string& path,
                                          std::uint64_t access, const Plan& plan, bool optional) {
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (optional && errno == ENOENT) return {};
    return vorhal::unexpected("could not open " + path +
                              " for the Landlock rules: " + os_error_text(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return vorhal::unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) access &= kFileRights;
  PathBeneathAttr rule{access & plan.handled_fs, fd.get()};
  if (rule.allowed_access != 0 &&
      ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0U) != 0) {
    return vorhal::unexpected("could not add the Landlock rule for " + path + ": " +
                              os_error_text(errno));
  }
  return {};
}

}  // namespace

int abi_version() {
  const long abi = create_ruleset(nullptr, 0, kCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

vorhal::expected<Plan, std::string> plan_for_abi(int abi) {
  if (abi < 1) {
    return vorhal::unexpected(std::string(
        "Landlock is not available in this kernel; refusing to start the connector unconfined"));
  }
  Plan plan;
  plan.handled_fs = kFsAbi1;
  if (abi >= 2) plan.handled_fs |= kFsRefer;
  if (abi >= 3) plan.handled_fs |= kFsTruncate;
  if (abi >= 4) plan.handled_net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 5) plan.handled_fs |= kFsIoctlDev;
  if (abi >= 6) plan.scoped = kScopeAbstractUnix | kScopeSignal;
  return plan;
}

vorhal::expected<UniqueFd, std::string> build_ruleset(const Plan& plan, const Grants& grants) {
  RulesetAttr attr{plan.handled_fs, plan.handled_net, plan.scoped};
  // The kernel refuses fields it does not know unless they are zero, so pass only what the ABI
  // has: the scoped field from ABI 6, the network field from ABI 4.
  std::size_t size = sizeof attr;
  if (plan.scoped == 0) size = offsetof(RulesetAttr, scoped);
  if (plan.scoped == 0 && plan.handled_net == 0) size = offsetof(RulesetAttr, handled_access_net);
  UniqueFd ruleset(static_cast<int>(create_ruleset(&attr, size, 0)));
  if (!ruleset) {
    return vorhal::unexpected("could not create the Landlock ruleset: " + os_error_text(errno));
  }
  const int fd = ruleset.get();
  for (const char* tree : kSystemTrees) {
    if (auto added = allow(fd, tree, kRead, plan, true); !added)
      return vorhal::unexpected(added.error());
  }
  for (const char* file : kSystemFiles) {
    if (auto added = allow(fd, file, kFsReadFile, plan, true); !added) {
      return vorhal::unexpected(added.error());
    }
  }
  // No rule allows a TCP port, so with the network field handled every bind and connect fails.
  if (auto added = allow(fd, grants.executable, kFsReadFile | kFsExecute, plan, false); !added) {
    return vorhal::unexpected(added.error());
  }
  if (grants.interpreter) {
    if (auto added = allow(fd, *grants.interpreter, kFsReadFile | kFsExecute, plan, false);
        !added) {
      return vorhal::unexpected(added.error());
    }
  }
  const std::uint64_t workdir_access = grants.storage_write ? (kRead | kWrite) : kRead;
  if (auto added = allow(fd, grants.workdir, workdir_access, plan, false); !added) {
    return vorhal::unexpected(added.error());
  }
  return ruleset;
}

int restrict_self(int ruleset_fd) {
  return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0U) == 0 ? 0 : errno;
}

}  // namespace vorhal::sandbox::landlock
