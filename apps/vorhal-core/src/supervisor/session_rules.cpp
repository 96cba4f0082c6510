/*
 * Builds failure texts around a run-time value, copying the viewed characters so the result does
 * not depend on the argument's lifetime.
 */
#include "supervisor/session_rules.h"

namespace vorhal::supervisor {

std::string invalid_status_text(std::string_view status) {
  return "connector status " + std::string(status) + " is invalid in the current lifecycle";
}

std::string bounded_failure_text(std::string_view code) {
  return "connector reported bounded failure code " + std::string(code);
}

}  // namespace vorhal::supervisor
