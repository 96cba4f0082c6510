// Operating-system error texts in the one form every message uses:
// the system's description followed by " (os error N)", e.g.
// "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace vorhal {

std::string os_error_text(int errnum);
// os_error_text(errno) at the time of the call.
std::string last_os_error_text();

}  // namespace vorhal
