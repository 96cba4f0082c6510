// Random version-4 UUIDs in the lower-case hyphenated form (8-4-4-4-12 hexadecimal digits).
#pragma once

#include <string>

namespace vorhal {

// 122 random bits from the operating system's cryptographic generator, with the version (4)
// and variant (10xx) bits set.
std::string random_uuid_v4();

}  // namespace vorhal
