// The program interpreter (PT_INTERP) an ELF executable names, which the kernel opens for
// execution together with the executable itself.
#pragma once

#include <optional>
#include <string>

namespace vorhal::sandbox {

// nullopt for a statically linked ELF file, for anything that is not ELF and for a file that
// cannot be read; the exec then fails or needs an interpreter the sandbox does not allow.
std::optional<std::string> elf_interpreter(const std::string& path);

}  // namespace vorhal::sandbox
