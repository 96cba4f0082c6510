// connector-trace: a launcher for the host's --sandbox that starts the real connector-sandbox
// with the same command line, relays the connector's standard input and output unchanged, and
// records the conversation, the standard error and the launcher's end in the project's trace
// folder. It ends with the launcher's own exit status, so a run judges exactly as without it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vorhal::trace {

// The connector-sandbox this tracer starts: the one installed beside it, else the one named
// when it was built. Never taken from the environment.
std::string real_sandbox_path();

// The raw wait status of a child that has ended (waited for if it has not); nothing, with the
// reason in `error`, when it cannot be had: a status the tracer cannot learn is never taken for
// a clean exit.
std::optional<int> wait_for_launcher(pid_t child, std::string& error);

// Never returns: ends the process with the launcher's status.
[[noreturn]] void run_tracer(int argc, char** argv);

}  // namespace vorhal::trace
