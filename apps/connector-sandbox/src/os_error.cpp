#include "os_error.h"

#include <cstring>

namespace vorhal::sandbox {

std::string os_error_text(int errnum) {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
#else
  if (strerror_r(errnum, buf, sizeof buf) != 0) buf[0] = '\0';
  const char* text = buf;
#endif
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace vorhal::sandbox
