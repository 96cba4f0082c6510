// Operating-system error texts in the form every launcher message uses: the system's description
// followed by " (os error N)", e.g. "No such file or directory (os error 2)". The launcher has its
// own copy because it links against nothing of the harness.
#pragma once

#include <string>

namespace vorhal::sandbox {

std::string os_error_text(int errnum);

}  // namespace vorhal::sandbox
