#include "supervisor/session.h"

#include <limits.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "common/wait_status.h"
#include "supervisor/frame_codec.h"
#include "supervisor/protocol_machine.h"
#include "supervisor/rule_words.h"
#include "support/deadline.h"
#include "support/uuid.h"

namespace vorhal::supervisor {
namespace {

namespace asio = boost::asio;
using Outcome = expected<void, ConnectorFailure>;
using Next = ProtocolMachine::Next;
using Clock = std::chrono::steady_clock;

// A frame as a person is shown it: its start, and its length when it was longer.
constexpr std::size_t kFrameShown = 400;
std::string shown_frame(std::string_view frame) {
  std::string out(frame.substr(0, kFrameShown));
  if (frame.size() > out.size()) out += "... (" + std::to_string(frame.size()) + " bytes)";
  return out;
}

// The I/O around the protocol machine: it writes what the machine queued, reads the next frame
// under the machine's deadline, calls the run's hooks when the machine asks, and waits for the
// exit. Every decision about the protocol is the machine's.
class Session {
 public:
  Session(const SupervisorConfig& config, AsyncPipe input, AsyncPipe output, ChildProcess& child,
          const std::vector<NetworkBrokerDescriptor>& brokers,
          std::optional<std::uint64_t> boundary, RunTally& tally, const SessionHooks& hooks,
          AttemptEnd* end)
      : initialize_(initialize_message(config, brokers)),
        rules_{&config.declaredSourceTypes,
               config.expectedSourceIds ? &*config.expectedSourceIds : nullptr, boundary,
               config.evidenceCap},
        machine_(initialize_, rules_, tally, hooks.recordEvent),
        reader_(std::move(output)),
        input_(std::move(input)),
        child_(child),
        hooks_(hooks),
        tally_(tally),
        options_(config.options),
        end_(end) {
    if (end_) {
      end_->sessionId = initialize_.sessionId;
      started_ = Clock::now();
    }
  }

  asio::awaitable<Outcome> run() {
    Next next = machine_.begin();
    for (;;) {
      switch (next) {
        case Next::kFailed:
          if (end_ && !end_->rule) note(machine_.failure().text());
          co_return unexpected(machine_.failure());
        case Next::kDone:
          co_return Outcome{};
        case Next::kHandleHealth:
          next =
              machine_.hook_done(co_await hooks_.handleHealth(machine_.pending_health().summary));
          continue;
        case Next::kHandleSources: {
          const SourcesMessage& sources = machine_.pending_sources();
          next =
              machine_.hook_done(co_await hooks_.handleSources(sources.sources, sources.revision));
          continue;
        }
        case Next::kHandleObservation:
          if (SupervisionRecord* record = options_.record) {
            ++record->observations;
            record->lastPublished = Clock::now();
          }
          {
            auto handled = co_await hooks_.handleObservation(machine_.pending_observation());
            if (!handled && options_.record) note_rejected(handled.error());
            if (handled && end_) ++end_->accepted;
            next = machine_.observation_handled(handled);
            continue;
          }
        case Next::kAwaitExit: {
          const ProtocolMachine::Wait wait = machine_.wait();
          auto exit = co_await child_.wait_until(deadline_after(bounded(wait.timeoutMs)));
          if (!exit) {
            if (run_deadline_passed()) co_return unexpected(fixture_deadline());
            next = machine_.deadline_passed({});
            if (end_ && next == Next::kFailed)
              note(deadline_words(machine_.rule(), wait.timeoutMs));
          } else if (!*exit) {
            next = machine_.exit_unknown(std::move(*exit).error());
          } else {
            if (end_) end_->waitStatus = **exit;
            next = machine_.exited(**exit);
            if (end_ && next == Next::kFailed) {
              note("after \"stopped\" the launcher ended with " +
                   describe_wait_status(**exit, WaitStatusForm::kReport));
            }
          }
          continue;
        }
        case Next::kRead:
          break;
      }
      Outcome sent = co_await write_queued();
      if (!sent) co_return sent;
      auto read = co_await read_next();
      if (!read) co_return unexpected(std::move(read).error());
      next = *read;
    }
  }

 private:
  static InitializeMessage initialize_message(const SupervisorConfig& config,
                                              const std::vector<NetworkBrokerDescriptor>& brokers) {
    InitializeMessage initialize;
    initialize.sessionId = std::string(kSessionIdPrefix) + random_uuid_v4();
    initialize.protocolVersion = kProtocolVersion;
    initialize.expectedIdentity = config.expectedIdentity;
    initialize.observationProtocols = config.declaredProtocols;
    initialize.configuration = config.configuration;
    initialize.grantedResources = config.grants;
    initialize.networkBrokers = brokers;
    initialize.limits = config.limits;
    return initialize;
  }

  // Receipts for observations that arrived together are held back and written together: one
  // write, and one wake-up of the connector, for a whole buffer of observations instead of one
  // per observation. Held bytes go out with any other frame, before the host waits for the
  // connector, before a message other than an observation is handled, once they reach
  // kHeldLimit, and once the first of them has waited kHeldLongest (observation hooks that wait
  // on a service must not delay earlier receipts for long).
  static constexpr std::size_t kHeldLimit = 16 * 1024;
  static constexpr std::chrono::milliseconds kHeldLongest{5};

  asio::awaitable<Outcome> write_queued() {
    if (machine_.outbox().empty()) co_return Outcome{};
    if (!machine_.urgent() && reader_.has_buffered()) {
      const auto now = std::chrono::steady_clock::now();
      if (!holding_) {
        holding_ = true;
        held_since_ = now;
      }
      if (machine_.outbox().size() < kHeldLimit && now - held_since_ < kHeldLongest) {
        co_return Outcome{};
      }
    }
    co_return co_await flush();
  }

  asio::awaitable<Outcome> flush() {
    if (machine_.outbox().empty()) co_return Outcome{};
    holding_ = false;
    Outcome written = co_await write_outbox();
    machine_.written();
    co_return written;
  }

  // The receipt that reaches the boundary and "host.stop" leave together, whatever the pipe's
  // state: a connector that has read the receipt's line and finds nothing more to read knows
  // that no stop came with it. A pipe takes a write of at most PIPE_BUF bytes whole or not at
  // all, so the last PIPE_BUF bytes of such an outbox (the stop and at least the end of the
  // receipt before it) go in a write of their own once everything before them is in the pipe.
  // Every other outbox is one write.
  asio::awaitable<Outcome> write_outbox() {
    const std::string_view bytes = machine_.outbox();
    const ProtocolMachine::Wait wait = machine_.wait();
    const std::size_t together =
        machine_.ends_with_stop() ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
    if (together < bytes.size()) {
      Outcome head = co_await write_out(bytes.substr(0, bytes.size() - together), wait);
      if (!head) co_return head;
    }
    co_return co_await write_out(bytes.substr(bytes.size() - together), wait);
  }

  // Writes are bounded by the same time the connector has for its next message: a connector
  // that stops reading its standard input must not hold the host forever on a full pipe. Most
  // frames go into the pipe at once; only the rest the pipe could not take waits, under the
  // deadline.
  asio::awaitable<Outcome> write_out(std::string_view bytes, ProtocolMachine::Wait wait) {
    auto taken = input_.try_write(bytes);
    if (!taken) {
      note(BrokenRule::kOutputEnded, frame_words(BrokenRule::kOutputEnded, taken.error(), 0));
      co_return unexpected(ConnectorFailure::process_failure(std::move(taken).error()));
    }
    if (*taken == bytes.size()) co_return Outcome{};

    const std::string_view rest = bytes.substr(*taken);
    Outcome result;
    auto write = [&]() -> asio::awaitable<void> {
      auto written = co_await input_.write_all(rest);
      if (!written)
        result = unexpected(ConnectorFailure::process_failure(std::move(written).error()));
    };
    if (!co_await run_until(write(), deadline_after(bounded(wait.timeoutMs)))) {
      if (run_deadline_passed()) co_return unexpected(fixture_deadline());
      note(machine_.deadline_rule(), "the connector did not read its standard input for " +
                                         std::to_string(wait.timeoutMs) + " ms");
      co_return unexpected(ConnectorFailure::lifecycle_timeout(std::string(wait.phase)));
    }
    if (!result)
      note(BrokenRule::kOutputEnded,
           frame_words(BrokenRule::kOutputEnded, result.error().detail, 0));
    co_return result;
  }

  // The next frame, under the deadline of the phase the machine is in, handed to the machine.
  asio::awaitable<expected<Next, ConnectorFailure>> read_next() {
    const ProtocolMachine::Wait wait = machine_.wait();
    auto frame = reader_.start_frame(initialize_.limits.maximumMessageBytes);
    if (!frame) {
      // Nothing complete is buffered: the connector may be waiting for receipts still held
      // back, so they go out before the host waits.
      Outcome flushed = co_await flush();
      if (!flushed) co_return unexpected(std::move(flushed).error());
      frame = co_await reader_.rest_of_frame(bounded(wait.timeoutMs), wait.phase);
    }
    if (*frame) ++frames_;
    auto message = *frame ? reader_.decode(**frame)
                          : expected<const ConnectorToHostMessage*, FrameError>(
                                unexpected(std::move(*frame).error()));
    if (!message) {
      if (message.error().kind != FrameError::Kind::kLifecycleTimeout) {
        const Next next = machine_.broken_frame(message.error());
        if (end_) {
          note(frame_words(machine_.rule(), message.error().text,
                           initialize_.limits.maximumMessageBytes),
               *frame ? std::optional<std::string_view>(**frame) : std::nullopt);
        }
        co_return next;
      }
      if (run_deadline_passed()) co_return unexpected(fixture_deadline());
      const std::string nonce = std::string(kPingNoncePrefix) + random_uuid_v4();
      const Next next = machine_.deadline_passed(nonce);
      if (end_ && next == Next::kFailed) note(deadline_words(machine_.rule(), wait.timeoutMs));
      co_return next;
    }
    const Next next = machine_.on_message(**message);
    if (end_ && next == Next::kFailed) {
      note(message_failure_words({machine_.rule(), *message, machine_.lifecycle(),
                                  machine_.ping_nonce(), &initialize_, &rules_, &tally_,
                                  &machine_.failure()}),
           **frame);
    }
    if (next != Next::kFailed && !std::holds_alternative<ObservationMessage>(**message)) {
      Outcome flushed = co_await flush();
      if (!flushed) co_return unexpected(std::move(flushed).error());
    }
    co_return next;
  }

  // The time a wait may take: the phase's own, or less when the run's deadline comes first.
  std::uint64_t bounded(std::uint64_t timeout_ms) const {
    if (!options_.deadline) return timeout_ms;
    const auto now = Clock::now();
    if (now >= *options_.deadline) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options_.deadline - now);
    return std::min<std::uint64_t>(timeout_ms, static_cast<std::uint64_t>(left.count()));
  }

  bool run_deadline_passed() const {
    return options_.deadline && Clock::now() >= *options_.deadline;
  }

  ConnectorFailure fixture_deadline() {
    if (options_.record) options_.record->deadlineReached = true;
    note(BrokenRule::kFixtureDeadline, "the run's deadline passed");
    return ConnectorFailure::lifecycle_timeout(std::string(kFixtureDeadlinePhase));
  }

  void note_rejected(const std::string& reason) {
    SupervisionRecord& record = *options_.record;
    constexpr std::size_t kKept = 10;
    if (record.rejectedCount++ >= kKept) return;
    const ConnectorObservation& o = machine_.pending_observation();
    record.rejected.push_back({end_ ? end_->number : 1, o.sourceEventId.substr(0, 200),
                               o.protocol.type.substr(0, 200), reason});
  }

  // What the attempt's record keeps of the failure the machine just named.
  void note(std::string explanation, std::optional<std::string_view> frame = std::nullopt) {
    note(machine_.rule(), std::move(explanation), frame);
  }
  void note(BrokenRule rule, std::string explanation,
            std::optional<std::string_view> frame = std::nullopt) {
    if (!end_ || end_->rule) return;
    end_->rule = rule;
    end_->explanation = std::move(explanation);
    end_->atMs = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    if (frame) {
      end_->frame = frames_;
      end_->frameText = shown_frame(*frame);
    }
  }

  const InitializeMessage initialize_;
  const SessionRules rules_;
  ProtocolMachine machine_;
  FrameReader reader_;
  AsyncPipe input_;
  ChildProcess& child_;
  const SessionHooks& hooks_;
  const RunTally& tally_;
  const SupervisionOptions& options_;
  AttemptEnd* end_;  // the record of this attempt, when the caller keeps one
  Clock::time_point started_{};
  std::uint64_t frames_ = 0;  // connector frames read
  // Whether receipts are held back, and since when (see write_queued).
  bool holding_ = false;
  std::chrono::steady_clock::time_point held_since_;
};

}  // namespace

asio::awaitable<expected<void, ConnectorFailure>> run_session(
    const SupervisorConfig& config, AsyncPipe input, AsyncPipe output, ChildProcess& child,
    const std::vector<NetworkBrokerDescriptor>& brokers, std::optional<std::uint64_t> boundary,
    RunTally& tally, const SessionHooks& hooks, AttemptEnd* end) {
  Session session(config, std::move(input), std::move(output), child, brokers, boundary, tally,
                  hooks, end);
  co_return co_await session.run();
}

}  // namespace vorhal::supervisor
