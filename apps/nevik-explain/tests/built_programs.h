// The programs the explainer's tests start, from the build tree.
#pragma once

#include <string>

#include "test_support.h"

namespace vorhal::explain {

inline std::string connector_trace() {
  return vorhal::testing::built_program("apps/connector-trace/connector-trace");
}

inline std::string explainer() {
  return vorhal::testing::built_program("apps/nevik-explain/nevik-explain");
}

}  // namespace vorhal::explain
