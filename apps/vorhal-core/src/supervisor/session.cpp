#include "supervisor/session.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "supervisor/frame_codec.h"
#include "supervisor/frame_format.h"
#include "supervisor/session_rules.h"
#include "support/deadline.h"
#include "support/uuid.h"

namespace vorhal::supervisor {
namespace {

namespace asio = boost::asio;
using Outcome = expected<void, ConnectorFailure>;

constexpr std::string_view kPhaseHandshake = "identity handshake";
constexpr std::string_view kPhaseMessage = "protocol message";
constexpr std::string_view kPhasePong = "health pong";
constexpr std::string_view kPhaseExit = "process exit";
constexpr std::string_view kEvidenceFull =
    "connector sent more messages than one fixture run records";

ConnectorFailure violation(std::string_view text) {
  return ConnectorFailure::protocol_violation(std::string(text));
}

class Session {
 public:
  Session(const SupervisorConfig& config, AsyncPipe input, AsyncPipe output, ChildProcess& child,
          const std::vector<NetworkBrokerDescriptor>& brokers,
          std::optional<std::uint64_t> boundary, std::atomic<std::uint64_t>& receipts,
          const SessionHooks& hooks)
      : config_(config),
        limits_(config.limits),
        reader_(std::move(output)),
        writer_(std::move(input)),
        child_(child),
        brokers_(brokers),
        boundary_(boundary),
        receipts_(receipts),
        hooks_(hooks) {}

  asio::awaitable<Outcome> run() {
    Outcome handshake = co_await handshake_();
    if (!handshake) co_return handshake;
    for (;;) {
      const std::uint64_t timeout = stopping_ ? limits_.shutdownGraceMs : limits_.healthTimeoutMs;
      auto frame = reader_.start_frame(limits_.maximumMessageBytes);
      if (!frame) {
        // Nothing complete is buffered: the connector may be waiting for receipts still held
        // back, so they go out before the host waits.
        Outcome flushed = co_await flush();
        if (!flushed) co_return flushed;
        frame = co_await reader_.rest_of_frame(timeout, kPhaseMessage);
      }
      auto message = *frame ? reader_.decode(**frame)
                            : expected<const ConnectorToHostMessage*, FrameError>(
                                  unexpected(std::move(*frame).error()));
      if (!message) {
        if (message.error().kind == FrameError::Kind::kLifecycleTimeout && !stopping_) {
          Outcome pinged = co_await ping();
          if (!pinged) co_return pinged;
          continue;
        }
        co_return unexpected(message.error().to_failure());
      }
      if (session_id_of(**message) != session_id_) {
        co_return unexpected(violation(kChangedSession));
      }
      // A connector that talks without end must not grow the host's memory without end.
      if (hooks_.evidenceFull && hooks_.evidenceFull()) {
        co_return unexpected(violation(std::string(kEvidenceFull)));
      }
      // "stopped" ends the loop through the exit wait; every other message returns to it.
      bool finished = false;
      auto handled = co_await handle(**message, finished);
      if (!handled || finished) co_return handled;
    }
  }

 private:
  Outcome record(std::string_view label, std::optional<std::string_view> detail = std::nullopt) {
    auto recorded = hooks_.recordEvent(label, detail);
    if (!recorded) return unexpected(ConnectorFailure::sink_rejection(recorded.error()));
    return Outcome{};
  }

  // Writes are bounded by the same time the connector has for its next message: a connector
  // that stops reading its standard input must not hold the host forever on a full pipe. Most
  // frames go into the pipe at once; only the rest of a frame the pipe could not take waits,
  // under the deadline.
  asio::awaitable<Outcome> send(const HostToConnectorMessage& message, std::uint64_t timeout_ms,
                                std::string_view phase) {
    auto encoded = encode_frame(message, limits_.maximumMessageBytes, frame_);
    if (!encoded) co_return unexpected(encoded.error().to_failure());
    if (held_.empty()) co_return co_await write_out(frame_, timeout_ms, phase);
    held_ += frame_;
    co_return co_await flush(timeout_ms, phase);
  }

  asio::awaitable<Outcome> send(const HostToConnectorMessage& message) {
    return send(message, stopping_ ? limits_.shutdownGraceMs : limits_.healthTimeoutMs,
                kPhaseMessage);
  }

  // Receipts for observations that arrived together are held back and written together: one
  // write, and one wake-up of the connector, for a whole buffer of observations instead of one
  // per observation. Held bytes go out before any other frame, before the host waits for the
  // connector, once they reach kHeldLimit, and once the first of them has waited kHeldLongest
  // (observation hooks that wait on a service must not delay earlier receipts for long).
  static constexpr std::size_t kHeldLimit = 16 * 1024;
  static constexpr std::chrono::milliseconds kHeldLongest{5};

  asio::awaitable<Outcome> send_receipt() {
    if (!reader_.has_buffered()) co_return co_await send(receipt_);
    auto encoded = encode_frame(receipt_, limits_.maximumMessageBytes, frame_);
    if (!encoded) co_return unexpected(encoded.error().to_failure());
    const auto now = std::chrono::steady_clock::now();
    if (held_.empty()) held_since_ = now;
    held_ += frame_;
    if (held_.size() < kHeldLimit && now - held_since_ < kHeldLongest) co_return Outcome{};
    co_return co_await flush();
  }

  asio::awaitable<Outcome> flush() {
    return flush(stopping_ ? limits_.shutdownGraceMs : limits_.healthTimeoutMs, kPhaseMessage);
  }

  asio::awaitable<Outcome> flush(std::uint64_t timeout_ms, std::string_view phase) {
    if (held_.empty()) co_return Outcome{};
    Outcome written = co_await write_out(held_, timeout_ms, phase);
    held_.clear();
    co_return written;
  }

  asio::awaitable<Outcome> write_out(std::string_view bytes, std::uint64_t timeout_ms,
                                     std::string_view phase) {
    AsyncPipe& pipe = writer_.pipe();
    auto taken = pipe.try_write(bytes);
    if (!taken) co_return unexpected(ConnectorFailure::process_failure(std::move(taken).error()));
    if (*taken == bytes.size()) co_return Outcome{};

    const std::string_view rest = bytes.substr(*taken);
    Outcome result;
    auto write = [&]() -> asio::awaitable<void> {
      auto written = co_await pipe.write_all(rest);
      if (!written)
        result = unexpected(ConnectorFailure::process_failure(std::move(written).error()));
    };
    if (!co_await run_until(write(), deadline_after(timeout_ms))) {
      co_return unexpected(ConnectorFailure::lifecycle_timeout(std::string(phase)));
    }
    co_return result;
  }

  asio::awaitable<Outcome> handshake_() {
    session_id_ = std::string(kSessionIdPrefix) + random_uuid_v4();
    std::get<ReceiptMessage>(receipt_).sessionId = session_id_;
    Outcome r = record("host.initialize");
    if (!r) co_return r;
    HostToConnectorMessage message{std::in_place_type<InitializeMessage>};
    auto& initialize = std::get<InitializeMessage>(message);
    initialize.sessionId = session_id_;
    initialize.protocolVersion = kProtocolVersion;
    initialize.expectedIdentity = config_.expectedIdentity;
    initialize.observationProtocols = config_.declaredProtocols;
    initialize.configuration = config_.configuration;
    initialize.grantedResources = config_.grants;
    initialize.networkBrokers = brokers_;
    initialize.limits = limits_;
    Outcome sent = co_await send(message, limits_.startupTimeoutMs, kPhaseHandshake);
    if (!sent) co_return sent;

    auto hello = co_await read_frame(reader_, limits_.maximumMessageBytes, limits_.startupTimeoutMs,
                                     kPhaseHandshake);
    if (!hello) co_return unexpected(hello.error().to_failure());
    if (!hello_accepted(**hello, session_id_, config_.expectedIdentity)) {
      co_return unexpected(violation(kHelloMismatch));
    }
    r = record("connector.hello");
    if (!r) co_return r;
    r = record("host.start");
    if (!r) co_return r;
    const HostToConnectorMessage start = StartMessage{session_id_};
    co_return co_await send(start);
  }

  asio::awaitable<Outcome> handle(const ConnectorToHostMessage& message, bool& finished) {
    if (!std::holds_alternative<ObservationMessage>(message)) {
      Outcome flushed = co_await flush();
      if (!flushed) co_return flushed;
    }
    switch (message.index()) {
      case 0:  // hello
        co_return unexpected(violation(kRepeatedHello));
      case 1:
        co_return co_await status(std::get<StatusMessage>(message), finished);
      case 2:
        co_return co_await health(std::get<HealthMessage>(message));
      case 3:
        co_return co_await sources(std::get<SourcesMessage>(message));
      case 4:
        co_return co_await observation(std::get<ObservationMessage>(message).observation);
      default:  // a pong while no ping waits for one
        co_return unexpected(violation(kUnsolicitedPong));
    }
  }

  asio::awaitable<Outcome> status(const StatusMessage& message, bool& finished) {
    const std::string& s = message.status;
    if (s == "failed") {
      std::string code(normalize_failure_code(message.detail.value_or("")));
      Outcome r = record("connector.status", code);
      if (!r) co_return r;
      co_return unexpected(ConnectorFailure::process_failure(bounded_failure_text(code)));
    }
    if (!status_accepted(s, {ready_, stopping_})) {
      co_return unexpected(violation(invalid_status_text(s)));
    }
    if (s == "ready") ready_ = true;
    Outcome r = record("connector.status", s);
    if (!r) co_return r;
    if (s != "stopped") co_return Outcome{};
    finished = true;
    co_return co_await exit_wait();
  }

  asio::awaitable<Outcome> health(const HealthMessage& message) {
    if (!health_accepted({ready_, stopping_})) {
      co_return unexpected(violation(kHealthOutsideReady));
    }
    auto handled = co_await hooks_.handleHealth(message.summary);
    if (!handled) co_return unexpected(ConnectorFailure::sink_rejection(handled.error()));
    co_return record("connector.health", message.status);
  }

  asio::awaitable<Outcome> sources(const SourcesMessage& message) {
    if (!sources_accepted(message.sources, config_.declaredSourceTypes, {ready_, stopping_})) {
      co_return unexpected(violation(kUndeclaredSources));
    }
    auto handled = co_await hooks_.handleSources(message.sources, message.revision);
    if (!handled) co_return unexpected(ConnectorFailure::sink_rejection(handled.error()));
    const std::string revision = std::to_string(message.revision);
    co_return record("connector.sources", revision);
  }

  asio::awaitable<Outcome> observation(const ConnectorObservation& observation) {
    if (!observation_accepted(observation, config_.declaredProtocols, {ready_, stopping_})) {
      co_return unexpected(violation(kUndeclaredObservation));
    }
    auto& receipt = std::get<ReceiptMessage>(receipt_);
    receipt.sourceEventId = observation.sourceEventId;
    auto outcome = co_await hooks_.handleObservation(observation);
    if (!outcome) {
      receipt.disposition = "rejected";
      receipt.detail = std::move(outcome).error();
    } else {
      receipt.disposition = *outcome == ObservationOutcome::kSpooled ? "spooled" : "duplicate";
      receipt.detail.reset();
    }
    Outcome observed = record("connector.observation", observation.sourceEventId);
    if (!observed) co_return observed;
    Outcome r = co_await send_receipt();
    if (!r) co_return r;
    r = record("host.observation.receipt", receipt.disposition);
    if (!r) co_return r;

    // Rejected observations count too: the boundary is about what the connector produced.
    const std::uint64_t sent = receipts_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!stopping_ && boundary_ && sent >= *boundary_) co_return co_await stop();
    co_return Outcome{};
  }

  // Sent once, when the boundary is reached. A coroutine of its own: the message is large and
  // would otherwise enlarge the frame of every observation.
  asio::awaitable<Outcome> stop() {
    stopping_ = true;
    Outcome r = record("host.stop");
    if (!r) co_return r;
    const HostToConnectorMessage message = StopMessage{session_id_, std::string(kStopReason)};
    co_return co_await send(message);
  }

  asio::awaitable<Outcome> ping() {
    const std::string nonce = std::string(kPingNoncePrefix) + random_uuid_v4();
    Outcome r = record("host.ping");
    if (!r) co_return r;
    const HostToConnectorMessage ping = PingMessage{session_id_, nonce};
    Outcome sent = co_await send(ping, limits_.healthTimeoutMs, kPhasePong);
    if (!sent) co_return sent;
    auto answer = co_await read_frame(reader_, limits_.maximumMessageBytes, limits_.healthTimeoutMs,
                                      kPhasePong);
    if (!answer) co_return unexpected(answer.error().to_failure());
    if (!pong_answers(**answer, session_id_, nonce)) {
      co_return unexpected(violation(kUnansweredPing));
    }
    co_return record("connector.pong");
  }

  asio::awaitable<Outcome> exit_wait() {
    auto exit = co_await child_.wait_until(deadline_after(limits_.shutdownGraceMs));
    if (!exit) co_return unexpected(ConnectorFailure::lifecycle_timeout(std::string(kPhaseExit)));
    if (!*exit) co_return unexpected(ConnectorFailure::process_failure(exit->error()));
    if (**exit != 0) {
      co_return unexpected(
          ConnectorFailure::process_failure("connector exited with " + std::to_string(**exit)));
    }
    co_return Outcome{};
  }

  const SupervisorConfig& config_;
  const ConnectorLimits& limits_;
  FrameReader reader_;
  FrameWriter writer_;
  ChildProcess& child_;
  const std::vector<NetworkBrokerDescriptor>& brokers_;
  std::optional<std::uint64_t> boundary_;
  std::atomic<std::uint64_t>& receipts_;
  const SessionHooks& hooks_;
  std::string session_id_;
  // The receipt of the observation in hand and the bytes of the frame being sent: one of each
  // for the session, so their storage is reused from message to message.
  HostToConnectorMessage receipt_{std::in_place_type<ReceiptMessage>};
  std::string frame_;
  // Encoded receipts not yet written, and when the first of them was held (see send_receipt).
  std::string held_;
  std::chrono::steady_clock::time_point held_since_;
  bool ready_ = false;
  bool stopping_ = false;
};

}  // namespace

asio::awaitable<expected<void, ConnectorFailure>> run_session(
    const SupervisorConfig& config, AsyncPipe input, AsyncPipe output, ChildProcess& child,
    const std::vector<NetworkBrokerDescriptor>& brokers, std::optional<std::uint64_t> boundary,
    std::atomic<std::uint64_t>& receipts, const SessionHooks& hooks) {
  Session session(config, std::move(input), std::move(output), child, brokers, boundary, receipts,
                  hooks);
  co_return co_await session.run();
}

}  // namespace vorhal::supervisor
