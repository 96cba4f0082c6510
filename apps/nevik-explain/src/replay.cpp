/*
 * Feeds one recorded attempt of a connector session through the same protocol machine that drives
 * live sessions, to find the first rule broken and put it in words. Records go in trace order: the
 * host's initialize frame builds the machine, its pings mark expired waits, and connector frames
 * are checked for lateness, then size, then content. The first failure becomes the cause and ends
 * that pass; if there is none, the way the trace ends is judged instead. The machine must have
 * reached its failed state before a cause is written, because the cause takes its rule and code
 * from the machine. The caller's tally is counted up along the way.
 */
#include "replay.h"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <set>

#include "common/trace_format.h"
#include "supervisor/connector_failure.h"
#include "supervisor/frame_format.h"
#include "supervisor/protocol_machine.h"
#include "supervisor/rule_words.h"
#include "supervisor/session_rules.h"

namespace vorhal::explain {
namespace {

using namespace vorhal::supervisor;

constexpr std::size_t kFrameShown = 400;

// Cuts a frame for display and adds its full length when something is left out. A 1000-byte frame
// gives its first 400 bytes and "... (1000 bytes)". The length is passed separately because the
// frame text may already be shorter than what was sent: 300 bytes held of 5000 also get the
// suffix.
std::string shown(std::string_view frame, std::uint64_t length) {
  std::string out(frame.substr(0, kFrameShown));
  if (length > out.size()) out += "... (" + std::to_string(length) + " bytes)";
  return out;
}

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// these cases from a text that really is empty.
std::string text_of(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Accepts both integer forms the JSON reader may hold, as long as the value is not negative. A
// missing key, -1, 2.5 or "7" gives the fallback.
std::uint64_t number_of(const json::Object& object, std::string_view key, std::uint64_t fallback) {
  const auto* value = object.if_contains(key);
  if (value && value->is_uint64()) return value->as_uint64();
  if (value && value->is_int64() && value->as_int64() >= 0) {
    return static_cast<std::uint64_t>(value->as_int64());
  }
  return fallback;
}

// Holds the state of one replay and is good for a single run, which moves the result out. It keeps
// references to the attempt and the tally and pointers into the project rules, so all three must
// outlive it; it must not be copied or moved either, since rules_ may point at its own
// expected_ids_.
class Replay {
 public:
  Replay(const TraceAttempt& attempt, const ProjectRules& rules, RunTally& tally)
      : attempt_(attempt), tally_(tally) {
    result_.number = attempt.number;
    // Points into the caller's rules and makes no copy. When the project declares no source types
    // the pointer keeps its default.
    if (rules.declaredSourceTypes) rules_.declaredSourceTypes = &*rules.declaredSourceTypes;
    if (rules.expectedSourceIds) {
      expected_ids_.insert(rules.expectedSourceIds->begin(), rules.expectedSourceIds->end());
      rules_.expectedSourceIds = &expected_ids_;
    }
    if (rules.expectedObservationCount) {
      rules_.boundary = *rules.expectedObservationCount;
      rules_.cap = evidence_cap(*rules.expectedObservationCount);
    } else {
      // Reads attempt_ and the tally's receipt count, both bound in the initializer list, before
      // any frame of this attempt has been replayed. The cap is not derived on this path.
      rules_.boundary = boundary_from_trace();
    }
    // Comes last so that an explicit cap replaces the one worked out from the expected observation
    // count.
    if (rules.evidenceCap) rules_.cap = *rules.evidenceCap;
  }

  AttemptAnalysis run() {
    if (attempt_.dropped) {
      result_.notes.push_back("trace segments " + std::to_string(attempt_.dropped->first) + " to " +
                              std::to_string(attempt_.dropped->second) +
                              " were removed to bound the trace; frames in between are not known");
    }
    if (attempt_.cut_short) result_.notes.push_back("the trace's last record is incomplete");
    for (const auto& record : attempt_.records) {
      // Zero stands for "not set yet"; the first record's time becomes the origin for the times
      // given in causes.
      if (start_ns_ == 0) start_ns_ = record.time_ns;
      handle(record);
      // Later records are not replayed, as the machine has already failed and a second failure
      // would overwrite the first. This also means exit_ stays null when the launcher's end comes
      // after the cause.
      if (result_.cause) break;
    }
    // Standard error and the end are read whatever happened first.
    for (const auto& record : attempt_.records) {
      if (record.tag == trace::kStderr) result_.standardError += record.payload;
      if (record.tag == trace::kStderrTail) result_.standardError += "\n...\n" + record.payload;
      if (record.tag == trace::kExit) {
        result_.launcherWaitStatus = record.extra;
        result_.verdict = record.payload;
      }
    }
    // Only a trace without a failing record is judged by its end. The naming that follows needs
    // the verdict gathered in the loop above, so it cannot move up.
    if (!result_.cause) judge_end();
    name_first_failure();
    return std::move(result_);
  }

 private:
  using Next = ProtocolMachine::Next;

  // Without the fixture the boundary is unknown; the host's stop shows where it was: after the
  // receipt that reached it.
  std::optional<std::uint64_t> boundary_from_trace() const {
    // Starts from the receipts already in the tally, so the boundary counts across attempts. With
    // 2 there and 2 receipt frames before the host.stop frame, the result is 4. A trace without
    // host.stop gives nothing.
    std::uint64_t receipts = tally_.receipts;
    for (const auto& r : attempt_.records) {
      if (r.tag != trace::kHostFrame) continue;
      if (r.payload.find("\"host.observation.receipt\"") != std::string::npos) ++receipts;
      if (r.payload.find("\"host.stop\"") != std::string::npos) return receipts;
    }
    return std::nullopt;
  }

  double ms(std::uint64_t time_ns) const {
    // The subtraction is clamped because the times are unsigned: with a start at 5,000,000 ns,
    // 7,500,000 gives 2.5 ms, and 4,000,000 gives 0 where a plain difference would wrap to a huge
    // number.
    return static_cast<double>(time_ns - std::min(time_ns, start_ns_)) / 1e6;
  }

  // How the attempt ended, by the first failure in it: a crash signal, the memory limit, a
  // protocol rule, a deadline. The kind of the launcher's end tells the first two apart from an
  // early end of output.
  void name_first_failure() {
    if (!result_.cause) {
      result_.failureKind = exit_ ? "clean" : "unknown";
      result_.ended = exit_ ? "clean stop, launcher " + describe_wait_status(exit_->extra)
                            : "stopped by the host, no broken rule in the trace";
      return;
    }
    const Cause& c = *result_.cause;
    const std::string_view verdict = result_.verdict;
    // An ended output or a bad exit status is often only the symptom, so the launcher's end gets
    // the first say here. If it has no name for it, the cause's code decides below, as for other
    // rules.
    if (c.brokenRule == BrokenRule::kOutputEnded || c.brokenRule == BrokenRule::kExitStatus) {
      if (auto named = name_launcher_end(launcher_end_of(attempt_))) {
        result_.failureKind = std::move(named->failureKind);
        result_.ended = std::move(named->ended);
        return;
      }
    }
    if (c.code == "protocol_failed") {
      result_.failureKind = "protocol rule";
      result_.ended = "broke the rule \"" + c.rule + "\": " + c.sessionText;
    } else if (c.code == "timeout") {
      result_.failureKind = "timeout";
      result_.ended = c.sessionText;
    } else if (c.code == "observation_rejected") {
      result_.failureKind = "fixture rule";
      result_.ended = "broke the rule \"" + c.rule + "\": " + c.sessionText;
    } else if (c.brokenRule == BrokenRule::kStatusFailed) {
      result_.failureKind = "connector failure";
      result_.ended = c.sessionText;
    } else {
      result_.failureKind = "process";
      result_.ended = c.sessionText + (verdict.empty() ? "" : " (" + std::string(verdict) + ")");
    }
  }

  // The cause of the failure the machine just named, in words for people.
  void failed(std::string explanation, const TraceRecord* record) {
    // The machine must already have failed when this is called, since the rule, code and session
    // text are read from it. The record may be null when no single record shows the failure; the
    // cause then has no sequence, time or frame.
    const ConnectorFailure& failure = machine_->failure();
    Cause cause;
    cause.brokenRule = machine_->rule();
    cause.rule = std::string(rule_row(cause.brokenRule).name);
    cause.code = std::string(describe_failure(failure).code);
    cause.sessionText = failure.text();
    cause.explanation = std::move(explanation);
    cause.attempt = attempt_.number;
    if (record) {
      cause.record = record->sequence;
      cause.atMs = ms(record->time_ns);
      // An exit record's payload is the launcher's verdict and not a frame, so it is not quoted as
      // one. For the others, extra carries the frame's length, and the larger of it and the
      // payload size is shown.
      if (record->tag != trace::kExit) {
        cause.frame =
            shown(record->payload, std::max<std::uint64_t>(record->extra, record->payload.size()));
      }
    }
    result_.cause = std::move(cause);
  }

  void handle(const TraceRecord& r) {
    if (r.tag == trace::kHostFrame) return host_frame(r);
    if (r.tag == trace::kConnectorFrame) return connector_frame(r);
    if (r.tag == trace::kConnectorOpen) {
      // The length of an unfinished frame is held against the limit only once host.initialize has
      // supplied the limits. Below the limit the record is kept, to explain a later timeout or end
      // of output, until a complete connector frame clears it.
      if (machine_ && r.extra > limits().maximumMessageBytes) return too_long(r);
      partial_ = &r;
      return;
    }
    if (r.tag == trace::kEof && r.payload == "connector") connector_closed_ = &r;
    if (r.tag == trace::kExit) exit_ = &r;
  }

  const ConnectorLimits& limits() const { return initialize_.limits; }

  // The host's frames are what the machine wrote; only the first and the pings are fed back:
  // the first starts the machine, a ping shows that the host's wait ran out.
  void host_frame(const TraceRecord& r) {
    ++result_.hostFrames;
    // Set before parsing, so a host frame that cannot be read still counts as the host's last
    // activity when lateness after host.stop is measured.
    last_host_ns_ = r.time_ns;
    auto value = json::parse(r.payload);
    if (!value || !value->is_object()) return;
    const auto& m = value->as_object();
    const std::string type = text_of(m, "type");
    // Only the first initialize frame counts; once the machine exists, another one is ignored.
    if (type == InitializeMessage::kType && !machine_) {
      start(m);
      initialize_ns_ = r.time_ns;
    } else if (type == PingMessage::kType && machine_ &&
               machine_->phase() == ProtocolMachine::Phase::kMessages &&
               !machine_->lifecycle().stopping) {
      ping_ns_ = r.time_ns;
      // The recorded nonce is handed to the machine so that the connector's recorded answer is
      // matched against the ping that was really sent. The time kept above is where the wait for
      // that answer starts.
      machine_->deadline_passed(text_of(m, "nonce"));
    }
  }

  void start(const json::Object& m) {
    initialize_.sessionId = text_of(m, "sessionId");
    if (const auto* id = m.if_contains("expectedIdentity"); id && id->is_object()) {
      const auto& o = id->as_object();
      initialize_.expectedIdentity = {text_of(o, "packageId"), text_of(o, "packageVersion"),
                                      text_of(o, "manifestDigest"), text_of(o, "contributionId"),
                                      text_of(o, "executableDigest")};
    }
    if (const auto* list = m.if_contains("observationProtocols"); list && list->is_array()) {
      for (const auto& p : list->as_array()) {
        if (!p.is_object()) continue;
        initialize_.observationProtocols.push_back(
            {text_of(p.as_object(), "type"),
             static_cast<std::uint32_t>(number_of(p.as_object(), "contractVersion", 0)),
             text_of(p.as_object(), "payloadSchemaDigest")});
      }
    }
    if (const auto* limits = m.if_contains("limits"); limits && limits->is_object()) {
      const auto& l = limits->as_object();
      ConnectorLimits& out = initialize_.limits;
      // Each limit falls back to the value already in the struct, so a missing or unusable entry
      // keeps its default and does not become zero.
      out.maximumMessageBytes = number_of(l, "maximumMessageBytes", out.maximumMessageBytes);
      out.startupTimeoutMs = number_of(l, "startupTimeoutMs", out.startupTimeoutMs);
      out.healthTimeoutMs = number_of(l, "healthTimeoutMs", out.healthTimeoutMs);
      out.shutdownGraceMs = number_of(l, "shutdownGraceMs", out.shutdownGraceMs);
    }
    // The launch records an event per network broker before the session starts.
    if (const auto* brokers = m.if_contains("networkBrokers"); brokers && brokers->is_array()) {
      tally_.events += brokers->as_array().size();
    }
    // Built last, because it is given the initialize data, the rules and the tally filled in
    // above. Until this point machine_ is empty, and connector frames are counted but not judged.
    machine_.emplace(initialize_, rules_, tally_, record_);
    machine_->begin();
  }

  void too_long(const TraceRecord& r) {
    const std::uint64_t limit = limits().maximumMessageBytes;
    // The frame is refused on its length alone and never decoded, which is why the words below get
    // no decoder text. Both complete and unfinished frames come here.
    machine_->broken_frame(
        FrameError{FrameError::Kind::kProtocolViolation, connector_frame_too_long(limit)});
    failed(frame_words(machine_->rule(), {}, limit), &r);
  }

  // Whether the frame came after the machine's wait ran out; the machine then names the timeout.
  bool late(const TraceRecord& r, std::uint64_t since_ns, std::string_view what) {
    // Read before deadline_passed, which moves the machine on, so that the message names the wait
    // that actually ran out.
    const std::uint64_t limit_ms = machine_->wait().timeoutMs;
    if (since_ns == 0 || r.time_ns < since_ns) return false;
    // Whole milliseconds, rounded down, and the limit itself is still in time: with a limit of
    // 5000, a frame after 5000.9 ms counts as 5000 and passes, while one after 5001 ms is late. A
    // start of zero, or one after the frame, is never late.
    const std::uint64_t waited = (r.time_ns - since_ns) / 1000000;
    if (waited <= limit_ms) return false;
    machine_->deadline_passed({});
    failed(std::string(what) + " came " + std::to_string(waited) + " ms later; the limit is " +
               std::to_string(limit_ms) + " ms",
           &r);
    return true;
  }

  void connector_frame(const TraceRecord& r) {
    ++result_.connectorFrames;
    // A complete frame has arrived, so an unfinished piece noted earlier no longer explains
    // anything.
    partial_ = nullptr;
    // The session reads nothing before it started, nor after "stopped".
    if (!machine_ || machine_->phase() == ProtocolMachine::Phase::kExit) return;
    // Deadlines first: the session gives up before it sees a late frame.
    switch (machine_->phase()) {
      case ProtocolMachine::Phase::kHandshake:
        if (late(r, initialize_ns_, "the connector's first message after host.initialize")) return;
        break;
      case ProtocolMachine::Phase::kPong:
        if (late(r, ping_ns_, "the answer to host.ping")) return;
        break;
      default:
        // Outside the handshake and the pong, lateness is judged here only while stopping; in
        // normal traffic the host's own ping shows that the wait expired. The wait runs from the
        // later of the last host frame and the last connector frame.
        if (machine_->lifecycle().stopping &&
            late(r, std::max(last_host_ns_, last_connector_ns_),
                 "after host.stop, the connector's next message")) {
          return;
        }
    }
    // Updated only after the lateness checks, which need the time of the previous frame; set
    // earlier, the wait while stopping would always measure zero.
    last_connector_ns_ = r.time_ns;
    if (r.extra > limits().maximumMessageBytes) return too_long(r);
    auto decoded = decode_frame(r.payload);
    if (!decoded) {
      machine_->broken_frame(decoded.error());
      failed(frame_words(machine_->rule(), decoded.error().text, limits().maximumMessageBytes), &r);
      return;
    }
    const ConnectorToHostMessage& message = *decoded;
    // The lifecycle and the nonce are copied before the message is applied, because the failure
    // words must describe the state the message met and not the one it left behind.
    const Lifecycle before = machine_->lifecycle();
    const std::string nonce = machine_->ping_nonce();
    Next next = machine_->on_message(message);
    // The run's hooks take what the machine passed on; their own refusals are the machine's too.
    if (next == Next::kHandleHealth || next == Next::kHandleSources) {
      next = machine_->hook_done({});
    } else if (next == Next::kHandleObservation) {
      // The replay stores nothing and reports the observation as spooled, so the machine goes on
      // as it would after a successful write. Its answer replaces next, so a refusal at this step
      // is caught by the failure check below.
      next = machine_->observation_handled(ObservationOutcome::kSpooled);
    }
    // Remembered so that the launcher's exit can be told apart from an end of output that came too
    // early.
    if (next == Next::kAwaitExit) stopped_ = &r;
    if (next == Next::kFailed) {
      failed(message_failure_words({machine_->rule(), &message, before, nonce, &initialize_,
                                    &rules_, &tally_, &machine_->failure()}),
             &r);
    }
  }

  // The trace ended, or the launcher did: what the session saw then.
  void judge_end() {
    const std::string verdict_part =
        result_.verdict.empty() ? std::string() : " The launcher said: " + result_.verdict;
    // The same error is fed to the machine whether the launcher's exit was recorded or only the
    // closed output, so both lead to the machine's own rule for it.
    const FrameError closed{FrameError::Kind::kProcessFailure, std::string(kConnectorClosedStdout)};
    if (!machine_) {
      result_.notes.push_back("the trace holds no host.initialize: the session never began");
      return;
    }
    if (exit_) {
      const std::uint64_t status = exit_->extra;
      if (stopped_) {
        // After "stopped" the machine decides whether the wait status is acceptable. Returning
        // without a cause is what lets the attempt be named clean.
        if (machine_->exited(static_cast<int>(status)) == Next::kDone) return;  // the clean end
        failed("after \"stopped\" the launcher ended with " + describe_wait_status(status) + "." +
                   verdict_part,
               exit_);
        return;
      }
      std::string how = partial_
                            ? "the connector wrote " + std::to_string(partial_->extra) +
                                  " bytes of a frame without its line feed, then its output ended"
                            : "the connector's output ended before the session was over";
      // A hint about the launcher goes in front of the symptom, giving "hint; the connector's
      // output ended before the session was over; the launcher ended with ...".
      if (const std::string_view hint =
              launcher_hint(launcher_end_of(attempt_), result_.connectorFrames);
          !hint.empty()) {
        how = std::string(hint) + "; " + how;
      }
      machine_->broken_frame(closed);
      // An unfinished frame is preferred as the evidence, since its bytes can be quoted; the exit
      // record only gives the time.
      failed(how + "; the launcher ended with " + describe_wait_status(status) + "." + verdict_part,
             partial_ ? partial_ : exit_);
      return;
    }
    // No end recorded: the host stopped the launch (it kills the launcher), which it does after
    // a failure, mostly a deadline, since every rule on a frame is found above.
    if (connector_closed_ && !stopped_) {
      // The launcher was stopped before it could say why the connector's output ended.
      machine_->broken_frame(closed);
      failed(std::string(partial_ ? "the connector wrote " + std::to_string(partial_->extra) +
                                        " bytes of a frame without its line feed, then "
                                  : "") +
                 "the connector's output ended before the session was over; the host stopped "
                 "the launcher before its exit was recorded",
             connector_closed_);
      return;
    }
    // Taken before any deadline_passed call below, as those change what the machine is waiting
    // for. No record proves these timeouts: the trace simply stops while the machine is still
    // waiting.
    const std::uint64_t wait_ms = machine_->wait().timeoutMs;
    switch (machine_->phase()) {
      case ProtocolMachine::Phase::kHandshake:
        machine_->deadline_passed({});
        // A hello begun but not finished is told apart from silence, and the unfinished piece, if
        // there is one, becomes the cause's record.
        failed(partial_ ? "the connector wrote " + std::to_string(partial_->extra) +
                              " bytes of its hello without the line feed, then nothing"
                        : deadline_words(machine_->rule(), wait_ms),
               partial_);
        return;
      case ProtocolMachine::Phase::kPong:
        machine_->deadline_passed({});
        failed(deadline_words(machine_->rule(), wait_ms), nullptr);
        return;
      case ProtocolMachine::Phase::kExit:
        machine_->deadline_passed({});
        // Points at the "stopped" frame, the last thing the connector did before the launcher
        // failed to end in time.
        failed(deadline_words(machine_->rule(), wait_ms), stopped_);
        return;
      default:
        break;
    }
    if (machine_->lifecycle().stopping) {
      machine_->deadline_passed({});
      failed(partial_ ? "after host.stop the connector wrote " + std::to_string(partial_->extra) +
                            " bytes of a frame without its line feed, then nothing"
                      : deadline_words(machine_->rule(), wait_ms),
             partial_);
    } else {
      // Only a note is left and no cause, because the frames do not prove a failure; without an
      // exit record the attempt is then named "unknown".
      result_.notes.push_back(
          partial_ ? "the connector wrote " + std::to_string(partial_->extra) +
                         " bytes of a frame without its line feed, then the trace ends without "
                         "the host's ping or the launcher's end"
                   : "the trace ends without the launcher's end and without a broken rule: the "
                     "host stopped the launch (a failed write to the connector, or a limit not "
                     "visible in the frames)");
    }
  }

  const TraceAttempt& attempt_;
  // Shared with the caller and changed by the replay, so counts carry over from one attempt to the
  // next.
  RunTally& tally_;
  SessionRules rules_;
  std::set<std::string, std::less<>> expected_ids_;
  InitializeMessage initialize_;
  // Replayed events are only counted, in the tally.
  const RecordEvent record_ = [](std::string_view, std::optional<std::string_view>) {
    return expected<void, std::string>{};
  };
  // Empty until host.initialize is replayed; code that uses it must check this first or run only
  // after such a check.
  std::optional<ProtocolMachine> machine_;
  AttemptAnalysis result_;
  std::uint64_t start_ns_ = 0;
  std::uint64_t initialize_ns_ = 0;
  std::uint64_t last_host_ns_ = 0;
  std::uint64_t last_connector_ns_ = 0;
  std::uint64_t ping_ns_ = 0;
  // This and the three pointers below refer to records inside attempt_, owned by the caller; null
  // means that no such record has been replayed.
  const TraceRecord* partial_ = nullptr;
  const TraceRecord* stopped_ = nullptr;
  const TraceRecord* connector_closed_ = nullptr;
  const TraceRecord* exit_ = nullptr;
};

}  // namespace

// Attempts that share a tally should be replayed in the order they ran, since the receipts counted
// so far are the starting point for the boundary read from the trace.
AttemptAnalysis replay_attempt(const TraceAttempt& attempt, const ProjectRules& rules,
                               RunTally& tally) {
  return Replay(attempt, rules, tally).run();
}

}  // namespace vorhal::explain
