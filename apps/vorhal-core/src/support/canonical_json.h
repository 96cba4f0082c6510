// RFC 8785 (JSON Canonicalization Scheme) output.
#pragma once

#include <string>

#include "support/expected.h"
#include "support/json_reader.h"

namespace vorhal::json {

// ECMAScript Number::toString of a double (-0 as "0", 1e+21, 1e-7, ...); canonical output only
// ever holds finite ones, for which this is the RFC 8785 number form.
std::string ecmascript_number(double value);

// Canonical bytes of `v`: no whitespace, members sorted by UTF-16 code units, numbers converted to
// double and written as ecmascript_number, strings with the minimal escapes. Fails (with a short
// reason) only on a non-finite number.
expected<std::string, std::string> canonicalize(const Value& v);

}  // namespace vorhal::json
