/*
 * Takes the interpreter path straight from the file's own headers. The identification bytes select
 * the 32-bit or 64-bit layout, and the program headers are then scanned up to the first PT_INTERP
 * entry, whose contents are the path. A failed read or an unusable size gives nullopt, just as a
 * missing entry does.
 */
#include "elf_interpreter.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace vorhal::sandbox {
namespace {

constexpr std::size_t kMaxInterpreterPath = 4096;

// Loops because pread may return fewer bytes than asked. End of file counts as failure, so callers
// never use a partly filled buffer.
bool read_exact(int fd, void* buf, std::size_t size, off_t offset) {
  auto* out = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

template <class Ehdr, class Phdr>
std::optional<std::string> find_interpreter(int fd) {
  Ehdr header;
  if (!read_exact(fd, &header, sizeof header, 0)) return std::nullopt;
  if (header.e_phentsize != sizeof(Phdr)) return std::nullopt;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr program;
    if (!read_exact(fd, &program, sizeof program,
                    static_cast<off_t>(header.e_phoff + i * sizeof(Phdr)))) {
      return std::nullopt;
    }
    if (program.p_type != PT_INTERP) continue;
    // The size comes from the file, so it is bounded before it decides an allocation.
    if (program.p_filesz == 0 || program.p_filesz > kMaxInterpreterPath) return std::nullopt;
    std::string path(program.p_filesz, '\0');
    if (!read_exact(fd, path.data(), path.size(), static_cast<off_t>(program.p_offset))) {
      return std::nullopt;
    }
    // Cuts at the first NUL, which the segment normally includes: 11 stored bytes for "/lib/ld.so"
    // become a string of 10.
    path.resize(std::strlen(path.c_str()));
    return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> elf_interpreter(const std::string& path) {
  // An execute-only file cannot be read here; its exec then fails on the interpreter it needs.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  const int fd = file.get();
  unsigned char ident[EI_NIDENT];
  std::optional<std::string> interpreter;
  if (read_exact(fd, ident, sizeof ident, 0) && std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
    if (ident[EI_CLASS] == ELFCLASS64) {
      interpreter = find_interpreter<Elf64_Ehdr, Elf64_Phdr>(fd);
    } else if (ident[EI_CLASS] == ELFCLASS32) {
      interpreter = find_interpreter<Elf32_Ehdr, Elf32_Phdr>(fd);
    }
  }
  return interpreter;
}

}  // namespace vorhal::sandbox
