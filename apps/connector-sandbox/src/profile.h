// The Seatbelt profile that confines a connector under sandbox-exec. It is built fresh for every
// start and lives only on sandbox-exec's command line.
#pragma once

#include <string>
#include <string_view>

namespace vorhal::sandbox {

// A path as it may appear inside a quoted profile string: lossy UTF-8, then backslashes doubled,
// then double quotes escaped. Nothing else is escaped.
std::string escape_profile_path(std::string_view path);

std::string buildProfile(std::string_view executable, std::string_view workdir, bool storageWrite);

}  // namespace vorhal::sandbox
