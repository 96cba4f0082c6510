// How a wait status reads. Two forms are printed and both must stay as they are: the launcher's
// failure line says "exit status: 3" / "signal: 11 (SIGSEGV) (core dumped)", while the run's
// report and the explainer say "exit status 3" / "signal 9 (SIGKILL)".
#pragma once

#include <sys/wait.h>

#include <csignal>
#include <string>

namespace vorhal {

// The platform's name of a signal ("SIGKILL"), or empty when it has none we know of.
inline std::string signal_name(int signal_number) {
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
  return {};
}

enum class WaitStatusForm {
  kLauncher,  // "exit status: 3", "signal: 9 (SIGKILL)", "(core dumped)" said
  kReport,    // "exit status 3", "signal 9 (SIGKILL)"
};

inline std::string describe_wait_status(int wait_status, WaitStatusForm form) {
  const bool launcher = form == WaitStatusForm::kLauncher;
  if (WIFEXITED(wait_status)) {
    return (launcher ? "exit status: " : "exit status ") + std::to_string(WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    std::string text = (launcher ? "signal: " : "signal ") + std::to_string(number);
    std::string name = signal_name(number);
#ifdef SIGPOLL
    // The report has always named signal 29 after its System V name, as the C library does.
    if (!launcher && number == SIGPOLL) name = "SIGPOLL";
#endif
    if (!name.empty()) text += " (" + name + ")";
    if (launcher && WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return (launcher ? "unrecognised wait status: " : "wait status ") + std::to_string(wait_status);
}

}  // namespace vorhal
