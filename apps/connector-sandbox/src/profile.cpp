/*
 * Writes the policy as text, one rule after another, starting from a default of deny and adding
 * what the connector may do. Both paths are escaped first, because they are pasted between double
 * quotes and a bare quote would end the string early.
 */
#include "profile.h"

#include "common/utf8.h"

namespace vorhal::sandbox {

std::string escape_profile_path(std::string_view path) {
  // Doubling backslashes before escaping quotes keeps the added backslashes single.
  std::string escaped;
  // Looking at single bytes is enough: in UTF-8 each byte of a multi-byte character is 0x80 or
  // above, so none can pass for a backslash or quote. The path /a"b\c becomes /a\"b\\c.
  for (const char c : decode_utf8_lossy(path)) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

std::string buildProfile(std::string_view executable, std::string_view workdir, bool storageWrite) {
  const std::string exe = escape_profile_path(executable);
  const std::string dir = escape_profile_path(workdir);
  std::string profile;
  profile += "(version 1)\n";
  profile += "(deny default)\n";
  profile += "(import \"dyld-support.sb\")\n";
  profile += "(allow syscall*)\n";
  // A literal matches this one path, whereas a subpath also covers everything beneath it.
  profile += "(allow process-exec (literal \"" + exe + "\"))\n";
  profile += "(allow signal (target self))\n";
  profile += "(allow sysctl-read)\n";
  profile += "(allow file-read-metadata)\n";
  profile +=
      "(allow file-read* (subpath \"/System\") (subpath \"/System/Volumes/Preboot\") (subpath "
      "\"/Library/Apple\") (subpath \"/usr/lib\") (subpath \"/private/var/db/dyld\") (literal "
      "\"/private/etc/localtime\") (literal \"" +
      exe + "\") (subpath \"" + dir + "\"))\n";
  profile += "(allow file-read* (subpath \"" + dir + "\"))\n";
  // The storage rule fills the profile's last line; without it that line stays empty.
  if (storageWrite) {
    profile += "(allow file-write* (subpath \"" + dir + "\"))\n";
  } else {
    profile += "\n";
  }
  return profile;
}

}  // namespace vorhal::sandbox
