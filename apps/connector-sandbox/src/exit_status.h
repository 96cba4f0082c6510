// How a wait status reads in the launcher's messages: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
#pragma once

#include <string>

namespace vorhal::sandbox {

std::string describe_wait_status(int wait_status);

// The platform's name of a signal ("SIGKILL"), or empty when it has none we know of.
std::string signal_name(int signal_number);

}  // namespace vorhal::sandbox
