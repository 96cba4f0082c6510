/*
 * Turns the raw status from a wait call into text for messages. The status is first sorted into
 * normal exit or death by signal, since each has its own macros for the value inside; a signal's
 * number is then looked up in a fixed table for its name.
 */
#include "exit_status.h"

#include <sys/wait.h>

#include <csignal>

namespace vorhal::sandbox {

std::string signal_name(int signal_number) {
  // A table of macros rather than sigabbrev_np: the numbers differ between platforms and not
  // every C library has the GNU helper.
  struct Entry {
    int number;
    const char* name;
  };
  static constexpr Entry kSignals[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
      {SIGSYS, "SIGSYS"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPWR
      {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGEMT
      {SIGEMT, "SIGEMT"},
#endif
#ifdef SIGINFO
      {SIGINFO, "SIGINFO"},
#endif
  };
  for (const auto& entry : kSignals) {
    if (entry.number == signal_number) return entry.name;
  }
  // Real-time signals, for example, are not in the table; the caller then prints the number
  // without a name.
  return {};
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(number);
    const std::string name = signal_name(number);
    if (!name.empty()) text += " (" + name + ")";
    // The core flag has meaning only for a child ended by a signal, so it is read inside this
    // branch.
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // A stopped or continued child would end up here, with its undecoded status printed.
  return "unrecognised wait status: " + std::to_string(wait_status);
}

}  // namespace vorhal::sandbox
