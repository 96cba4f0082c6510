// A stand-in for the sandbox launcher on Linux with no confinement at all. It accepts exactly the
// launcher argument vector the supervisor writes:
//
//   --workdir DIR --memory-mib N [--storage-write] [--network-fd FD]... -- EXECUTABLE
//
// changes to DIR and execs EXECUTABLE with no arguments, an empty environment and every inherited
// descriptor, so the connector's exit status is the launcher's. Anything else is a usage error
// (exit 64) and the connector is not started.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr int kUsage = 64;
constexpr int kStartFailure = 78;

int usage(const char* why) {
  std::fprintf(stderr, "pass_through_launcher: %s\n", why);
  return kUsage;
}

// Unsigned decimal without sign or leading zeros, as the supervisor writes it.
bool is_plain_number(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  auto next = [&]() -> std::string_view { return i < argc ? std::string_view(argv[i++]) : ""; };
  if (next() != "--workdir") return usage("expected --workdir");
  if (i >= argc) return usage("missing working directory");
  const char* workdir = argv[i++];
  if (next() != "--memory-mib") return usage("expected --memory-mib");
  if (!is_plain_number(next(), 20)) return usage("bad memory limit");
  std::string_view word = next();
  if (word == "--storage-write") word = next();
  while (word == "--network-fd") {
    std::string_view fd = next();
    if (!is_plain_number(fd, 9)) return usage("bad network descriptor");
    int number = 0;
    for (char c : fd) number = number * 10 + (c - '0');
    if (::fcntl(number, F_GETFD) < 0) {
      return usage("network descriptor is not open");
    }
    word = next();
  }
  if (word != "--") return usage("expected --");
  if (i != argc - 1) return usage("expected exactly one executable after --");
  const char* executable = argv[i];
  if (executable[0] != '/') return usage("executable path is not absolute");
  if (::chdir(workdir) != 0) {
    std::fprintf(stderr, "pass_through_launcher: chdir: %s\n", std::strerror(errno));
    return kStartFailure;
  }
  char* const child_argv[] = {const_cast<char*>(executable), nullptr};
  char* const empty_env[] = {nullptr};
  ::execve(executable, child_argv, empty_env);
  std::fprintf(stderr, "pass_through_launcher: exec: %s\n", std::strerror(errno));
  return kStartFailure;
}
