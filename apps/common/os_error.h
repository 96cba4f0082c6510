// Operating-system error texts in the one form every message of every program uses: the
// system's description followed by " (os error N)", e.g. "No such file or directory (os error 2)".
#pragma once

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace vorhal {

inline constexpr std::string_view kOsErrorOpen = " (os error ";

inline std::string os_error_text(int errnum) {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
#else
  if (strerror_r(errnum, buf, sizeof buf) != 0) buf[0] = '\0';
  const char* text = buf;
#endif
  std::string out(text);
  out.append(kOsErrorOpen).append(std::to_string(errnum)).push_back(')');
  return out;
}

// os_error_text(errno) at the time of the call.
inline std::string last_os_error_text() {
  return os_error_text(errno);
}

// The error number of a text that ends as os_error_text ends; 0 for any other text.
inline int os_error_number_of(std::string_view text) {
  if (!text.ends_with(')')) return 0;
  const std::size_t open = text.rfind(kOsErrorOpen);
  if (open == std::string_view::npos) return 0;
  const std::string_view digits =
      text.substr(open + kOsErrorOpen.size(), text.size() - 1 - open - kOsErrorOpen.size());
  int number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty() || number <= 0) {
    return 0;
  }
  return number;
}

}  // namespace vorhal
