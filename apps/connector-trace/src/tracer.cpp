#include "tracer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/descriptor_sweep.h"
#include "common/launcher_contract.h"
#include "common/trace_format.h"
#include "common/trace_records.h"
#include "frame_recorder.h"
#include "trace_location.h"
#include "trace_writer.h"

#ifndef CONNECTOR_TRACE_SANDBOX
#define CONNECTOR_TRACE_SANDBOX ""
#endif

extern char** environ;

namespace vorhal::trace {
namespace {

constexpr std::size_t kChunk = 65536;
constexpr int kQuietMs = 100;
// How long the end of the connector's output is held back from the host while the launcher is
// still exiting (see pass_end_of_stream).
constexpr std::uint64_t kEndHoldNs = 500'000'000;
// How long the end of a launch waits for the host's first frame (see await_first_host_frame).
constexpr std::uint64_t kFirstFrameHoldNs = 2'000'000'000;
// The tracer stands in for the launcher, so its own failures end as the launcher's do.
constexpr int kStartFailure = launcher::kFailureExitStatus;

[[noreturn]] void exec_sandbox(const std::string& sandbox, int argc, char** argv) {
  std::vector<char*> args;
  args.push_back(const_cast<char*>(sandbox.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execve(sandbox.c_str(), args.data(), environ);
  const std::string message = "connector-trace: could not start connector-sandbox at " + sandbox +
                              ": " + std::strerror(errno) + "\n";
  (void)!::write(2, message.data(), message.size());
  ::_exit(kStartFailure);
}

int saved_flags[2] = {-1, -1};

void restore_standard_flags() {
  for (int fd : {0, 1}) {
    if (saved_flags[fd] >= 0) ::fcntl(fd, F_SETFL, saved_flags[fd]);
  }
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::optional<int> wait_for_launcher(pid_t child, std::string& error) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) == 0) {
      int status =
          info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
      if (info.si_code == CLD_DUMPED) status |= 0x80;
      return status;
    }
    if (errno != EINTR) {
      error = std::string("waitid: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
}

namespace {

BeginRecord begin_record(const TraceLocation& location, const std::string& identity,
                         unsigned attempt, const std::string& sandbox, int argc, char** argv) {
  BeginRecord begin;
  begin.attempt = attempt;
  begin.projectDir = location.project_dir;
  begin.stateKey = location.state_key;
  begin.stateDir = location.state_dir;
  begin.stateDirIdentity = identity;
  begin.sandbox = sandbox;
  begin.arguments.assign(argv + 1, argv + argc);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  begin.startedAtUnixMs = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  begin.limits = limits_in_force();
  return begin;
}

// One direction of the relay: bytes read from `from` are recorded, then passed to `to`; while a
// piece waits for `to`, nothing more is read, so the tracer holds at most one chunk and the
// writer feels the same back-pressure as without it.
struct Pump {
  int from;
  int to;
  FrameRecorder recorder;
  std::string_view eof_name;
  std::string pending;
  std::size_t offset = 0;
  bool reading = true;

  bool waiting() const { return offset < pending.size(); }
};

class Tracer {
 public:
  Tracer(TraceWriter& writer, std::string run_folder, unsigned attempt, int host_in, int sandbox_in,
         int sandbox_out, int host_out, int sandbox_err, int pidfd, pid_t child)
      : writer_(writer),
        run_folder_(std::move(run_folder)),
        attempt_(attempt),
        to_connector_{host_in, sandbox_in, {FrameRecorder::Direction::kHost, writer}, "host", {}},
        to_host_{
            sandbox_out, host_out, {FrameRecorder::Direction::kConnector, writer}, "connector", {}},
        err_(sandbox_err),
        pidfd_(pidfd),
        child_(child) {
    buffer_.resize(kChunk);
  }

  [[noreturn]] void run() {
    while (!exited_) step();
    finish();
  }

 private:
  void step() {
    pollfd fds[5];
    int n = 0;
    int index[5] = {-1, -1, -1, -1, -1};
    auto add = [&](int fd, short events, int id) {
      index[n] = id;
      fds[n++] = pollfd{fd, events, 0};
    };
    for (int i = 0; i < 2; ++i) {
      Pump& p = i == 0 ? to_connector_ : to_host_;
      if (p.waiting() && p.to >= 0) {
        add(p.to, POLLOUT, 10 + i);
      } else if (p.reading) {
        add(p.from, POLLIN, i);
      }
    }
    if (err_ >= 0) add(err_, POLLIN, 2);
    add(pidfd_, POLLIN, 3);
    const bool quiet_matters = to_host_.recorder.has_unrecorded_partial() ||
                               to_connector_.recorder.has_unrecorded_partial();
    int timeout = quiet_matters ? kQuietMs : -1;
    if (hold_until_ns_ != 0) {
      const std::uint64_t now = monotonic_ns();
      if (now >= hold_until_ns_) {
        hold_until_ns_ = 0;
        close_to(to_host_);
      } else {
        const int left = static_cast<int>((hold_until_ns_ - now) / 1000000 + 1);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) return;
      // Polling again would fail the same way at once and spin. The launch cannot be relayed
      // any further: the launcher is stopped, and the tracer ends as a launcher that failed.
      relay_error_ = std::string("the relay stopped: poll failed: ") + std::strerror(errno);
      writer_.record(kNote, monotonic_ns(), relay_error_, 0);
      writer_.flush();
      ::kill(child_, SIGKILL);
      exited_ = true;
      return;
    }
    if (ready == 0 && quiet_matters) {
      const std::uint64_t now = monotonic_ns();
      to_host_.recorder.snapshot_partial(now);
      to_connector_.recorder.snapshot_partial(now);
      writer_.flush();
      return;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      switch (index[k]) {
        case 0:
          read_into(to_connector_);
          break;
        case 1:
          read_into(to_host_);
          break;
        case 10:
          drain(to_connector_);
          break;
        case 11:
          drain(to_host_);
          break;
        case 2:
          read_stderr();
          break;
        case 3:
          exited_ = true;
          break;
      }
    }
  }

  // The host's first frame is "host.initialize" with the attempt's session id, written by the
  // host in compact form; the id goes to the run's sessions file for whoever looks at the folder.
  void note_session_of(std::string_view bytes) {
    session_noted_ = true;
    constexpr std::string_view kMember = "\"sessionId\":\"";
    const std::size_t at = bytes.find(kMember);
    if (at == std::string_view::npos) return;
    std::string_view id = bytes.substr(at + kMember.size());
    id = id.substr(0, std::min<std::size_t>(id.find('"'), 128));
    const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-';
    });
    if (plain) note_session(run_folder_, attempt_, id);
  }

  // Returns false when nothing more could be read now.
  bool read_into(Pump& p) {
    const ssize_t got = ::read(p.from, buffer_.data(), buffer_.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    const std::uint64_t now = monotonic_ns();
    if (got <= 0) {
      p.recorder.snapshot_partial(now);
      writer_.record(kEof, now, p.eof_name, 0);
      writer_.flush();
      p.reading = false;
      ::close(p.from);
      p.from = -1;
      // End of stream passes on once what was read has been delivered.
      if (!p.waiting()) pass_end_of_stream(p);
      return false;
    }
    const std::string_view bytes(buffer_.data(), static_cast<std::size_t>(got));
    if (&p == &to_connector_) {
      // The host's bytes go on before they are recorded: the connector waits for them, and the
      // host learns nothing from the connector before the tracer has recorded them too. The
      // connector's bytes are recorded first, so the host never acts on a frame the trace lacks.
      if (!session_noted_) note_session_of(bytes);
      relay(p, bytes);
      p.recorder.feed(bytes, now);
      writer_.flush();
      return true;
    }
    p.recorder.feed(bytes, now);
    writer_.flush();
    relay(p, bytes);
    return true;
  }

  void relay(Pump& p, std::string_view bytes) {
    if (p.to < 0) return;
    p.pending.assign(bytes);
    p.offset = 0;
    drain(p);
  }

  // What the host wrote in one piece reaches the connector in one piece: the host writes the
  // receipt that reaches the boundary and "host.stop" in one write of at most PIPE_BUF bytes,
  // which a read takes whole. The last PIPE_BUF bytes of every chunk read from the host are
  // therefore passed on in a write of their own (one that a pipe takes whole or not at all),
  // once the bytes before them are in.
  void drain(Pump& p) {
    while (p.waiting()) {
      std::size_t size = p.pending.size() - p.offset;
      if (&p == &to_connector_ && size > PIPE_BUF) size -= PIPE_BUF;
      const ssize_t put = ::write(p.to, p.pending.data() + p.offset, size);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EAGAIN) return;
      if (put <= 0) {
        // The reader went away: whoever writes on our side should learn it the same way.
        p.pending.clear();
        p.offset = 0;
        close_to(p);
        if (p.from >= 0) {
          ::close(p.from);
          p.from = -1;
        }
        p.reading = false;
        return;
      }
      p.offset += static_cast<std::size_t>(put);
    }
    p.pending.clear();
    p.offset = 0;
    if (!p.reading) pass_end_of_stream(p);
  }

  // The host ends a launch by killing the launcher as soon as the connector's output ends, which
  // would leave the trace without the launcher's verdict: the connector's output usually ends
  // because it died, and the launcher exits and says why a moment later. So the end is held back
  // until the launcher has exited and been recorded, or for kEndHoldNs at most (a connector that
  // closes its output and lives on is then seen as without the tracer, only that much later).
  // Once the launcher has exited, finish() passes the end on itself, after the end's records.
  void pass_end_of_stream(Pump& p) {
    if (&p == &to_host_) {
      if (!exited_ && hold_until_ns_ == 0) hold_until_ns_ = monotonic_ns() + kEndHoldNs;
      return;
    }
    close_to(p);
  }

  // The host writes host.initialize as soon as it has started the launch, and records it in its
  // report then; a launcher that fails at once can end before those bytes arrive, and a trace
  // that ended there would lack a session the report holds. The host has not seen the end yet
  // (its output is still open), so the frame is waited for: until the host's first bytes are
  // read, either of its pipes closes or kFirstFrameHoldNs passes (a host that waits for the end
  // before it writes then sees the end only that much later).
  void await_first_host_frame() {
    if (!writer_.active()) return;
    const std::uint64_t until = monotonic_ns() + kFirstFrameHoldNs;
    while (!session_noted_ && to_connector_.reading && relay_error_.empty()) {
      const std::uint64_t now = monotonic_ns();
      if (now >= until) {
        writer_.record(kNote, now,
                       "the host wrote nothing before the launcher ended, nor in the " +
                           std::to_string(kFirstFrameHoldNs / 1000000) + " ms after",
                       0);
        return;
      }
      pollfd fds[2] = {{to_connector_.from, POLLIN, 0}, {to_host_.to, 0, 0}};
      const nfds_t n = to_host_.to >= 0 ? 2 : 1;
      const int ready = ::poll(fds, n, static_cast<int>((until - now) / 1000000 + 1));
      if (ready < 0 && errno != EINTR) return;
      // An output pipe's reader that went away shows as an error on the writing end.
      if (n == 2 && fds[1].revents != 0) return;
      // Relaying it to the launcher that is gone fails, which closes the host's input as the
      // launcher's end would have.
      if (fds[0].revents != 0) read_into(to_connector_);
    }
  }

  void close_to(Pump& p) {
    if (p.to >= 0) ::close(p.to);
    p.to = -1;
  }

  bool read_stderr() {
    char chunk[8192];
    const ssize_t got = ::read(err_, chunk, sizeof chunk);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (got <= 0) {
      ::close(err_);
      err_ = -1;
      return false;
    }
    const std::string_view bytes(chunk, static_cast<std::size_t>(got));
    // Passed on for whoever runs the tracer by hand; the host gives it the null device.
    (void)!::write(2, bytes.data(), bytes.size());
    tail_.append(bytes);
    if (tail_.size() > 2 * kStderrTailBytes) tail_.erase(0, tail_.size() - kStderrTailBytes);
    const std::uint64_t now = monotonic_ns();
    if (stderr_recorded_ < kStderrRecordLimit) {
      const std::size_t room = static_cast<std::size_t>(kStderrRecordLimit - stderr_recorded_);
      writer_.record(kStderr, now, bytes.substr(0, room), 0);
      stderr_recorded_ += std::min(room, bytes.size());
      if (stderr_recorded_ >= kStderrRecordLimit) {
        writer_.record(kNote, now,
                       "standard error past " + std::to_string(kStderrRecordLimit) +
                           " bytes is not recorded; its last " + std::to_string(kStderrTailBytes) +
                           " bytes are kept at the end",
                       0);
        stderr_cut_ = true;
      }
    }
    writer_.flush();
    return true;
  }

  [[noreturn]] void finish() {
    std::string wait_error;
    const auto waited = wait_for_launcher(child_, wait_error);
    // An end that cannot be learned is not a clean one: the tracer then ends as a launcher
    // whose connector failed, never with status 0.
    const int status = waited.value_or(kStartFailure << 8);
    if (!waited) {
      writer_.record(kNote, monotonic_ns(),
                     "the launcher's end could not be learned: " + wait_error, 0);
    }
    // What the launcher and the connector wrote before the end is delivered before the tracer
    // ends, as the host would have had it in its pipe. Not after the relay itself failed.
    while (relay_error_.empty() && to_host_.reading && read_into(to_host_)) {
      while (to_host_.waiting() && to_host_.to >= 0) {
        pollfd out{to_host_.to, POLLOUT, 0};
        if (::poll(&out, 1, -1) < 0 && errno != EINTR) {
          relay_error_ = std::string("the relay stopped: poll failed: ") + std::strerror(errno);
          writer_.record(kNote, monotonic_ns(), relay_error_, 0);
          break;
        }
        drain(to_host_);
      }
    }
    while (err_ >= 0 && read_stderr()) {
    }
    await_first_host_frame();
    const std::uint64_t now = monotonic_ns();
    to_host_.recorder.snapshot_partial(now);
    to_connector_.recorder.snapshot_partial(now);
    if (stderr_cut_) {
      writer_.record(kStderrTail, now,
                     std::string_view(tail_).substr(
                         tail_.size() > kStderrTailBytes ? tail_.size() - kStderrTailBytes : 0),
                     0);
    }
    const std::string line(launcher::last_failure_line(tail_));
    // The kind of end, read once here by the contract's own reading, so that whoever reads the
    // trace need not interpret the launcher's words.
    // A launch the tracer cut short, or whose end it could not learn, ended in no way the
    // launcher said.
    const launcher::LauncherVerdict end = waited && relay_error_.empty()
                                              ? launcher::read_launcher_end(status, line)
                                              : launcher::LauncherVerdict{};
    writer_.record(kExit, now, line, static_cast<std::uint64_t>(status));
    // After the exit record, so that every record before it keeps the number it always had.
    writer_.record(kVerdict, now, launcher::verdict_kind_name(end.kind), end.detail);
    writer_.flush();
    // Only now does the host see the end of the output: it kills the launcher, this tracer,
    // as soon as it does, and the end's records are on disk by then.
    close_to(to_host_);
    restore_standard_flags();
    if (!relay_error_.empty()) {
      // The launcher was stopped by the tracer, not by what the connector did: the host learns
      // of a failed launch, never of a connector's crash or a clean end.
      const std::string message = "connector-trace: " + relay_error_ + "\n";
      (void)!::write(2, message.data(), message.size());
      ::_exit(kStartFailure);
    }
    if (WIFSIGNALED(status)) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(WTERMSIG(status), SIG_DFL);
      ::raise(WTERMSIG(status));
      ::_exit(128 + WTERMSIG(status));
    }
    ::_exit(WEXITSTATUS(status));
  }

  TraceWriter& writer_;
  std::string run_folder_;
  unsigned attempt_;
  bool session_noted_ = false;
  Pump to_connector_;
  Pump to_host_;
  int err_;
  int pidfd_;
  pid_t child_;
  bool exited_ = false;
  std::string
      relay_error_;  // why the relay stopped before the launcher ended; empty when it did not
  std::uint64_t hold_until_ns_ = 0;
  std::string buffer_;
  std::string tail_;
  std::uint64_t stderr_recorded_ = 0;
  bool stderr_cut_ = false;
};

}  // namespace

std::string real_sandbox_path() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string beside(self, static_cast<std::size_t>(n));
    beside.erase(beside.rfind('/') + 1);
    beside += "connector-sandbox";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return CONNECTOR_TRACE_SANDBOX;
}

void run_tracer(int argc, char** argv) {
  const std::string sandbox = real_sandbox_path();
  // Anything that is not a launch into a project's state directory is passed straight on, so
  // the launcher's own checks and messages stay exactly its own.
  if (argc < 3 || std::string_view(argv[1]) != launcher::kWorkdirOption) {
    exec_sandbox(sandbox, argc, argv);
  }
  const auto location = locate_trace(argv[2]);
  if (!location) exec_sandbox(sandbox, argc, argv);
  const std::string identity = state_dir_identity(location->state_dir);
  const auto run = prepare_run_folder(*location, identity, read_harness(::getppid()));
  if (!run) exec_sandbox(sandbox, argc, argv);
  TraceWriter writer(run->folder, run->attempt,
                     begin_record(*location, identity, run->attempt, sandbox, argc, argv));
  if (!writer.open()) exec_sandbox(sandbox, argc, argv);
  // A harness that ignores SIGCHLD would hand that on, and the kernel would then reap the
  // launcher itself and keep its exit status from the tracer. The launcher still gets the
  // disposition it would have had without the tracer.
  struct sigaction child_action {};
  struct sigaction inherited_child_action {};
  child_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &child_action, &inherited_child_action);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    exec_sandbox(sandbox, argc, argv);
  }
  // The launcher's end is watched through a process descriptor; a kernel without them gets the
  // launcher alone.
  const pid_t tracer = ::getpid();
  if (const int probe = static_cast<int>(::syscall(SYS_pidfd_open, tracer, 0)); probe >= 0) {
    ::close(probe);
  } else {
    exec_sandbox(sandbox, argc, argv);
  }
  const pid_t child = ::fork();
  if (child < 0) exec_sandbox(sandbox, argc, argv);
  if (child == 0) {
    // The host stops a launch by killing the launcher it started, which is this tracer: the
    // real launcher must go with it (and takes its connector along).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != tracer) ::_exit(kStartFailure);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
      ::_exit(kStartFailure);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::sigaction(SIGCHLD, &inherited_child_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    exec_sandbox(sandbox, argc, argv);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Descriptors the host handed over on purpose (the network brokers) are the only ones without
  // close-on-exec; the launcher has inherited them, and the tracer must not keep copies, or the
  // connector closing one would not reach the broker's other side.
  descriptor_sweep::close_inherited_from(3);
  ::signal(SIGPIPE, SIG_IGN);
  // Cannot fail for a child of ours once the probe above worked, short of running out of
  // descriptors; the launcher is then stopped rather than left unwatched.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::_exit(kStartFailure);
  }
  // Standard input and output may be shared with a shell when the tracer runs by hand; their
  // flags are put back before it ends.
  saved_flags[0] = ::fcntl(0, F_GETFL);
  saved_flags[1] = ::fcntl(1, F_GETFL);
  for (int fd : {0, 1, in[1], out[0], err[0]}) set_nonblocking(fd);
  Tracer(writer, run->folder, run->attempt, 0, in[1], out[0], 1, err[0], pidfd, child).run();
}

}  // namespace vorhal::trace
