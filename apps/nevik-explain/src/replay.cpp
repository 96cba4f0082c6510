#include "replay.h"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "cli/run_fixture.h"
#include "common/trace_format.h"
#include "supervisor/connector_failure.h"
#include "supervisor/frame_format.h"
#include "supervisor/session_rules.h"

namespace vorhal::explain {
namespace {

using namespace vorhal::supervisor;

constexpr std::size_t kFrameShown = 400;

std::string shown(std::string_view frame, std::uint64_t length) {
  std::string out(frame.substr(0, kFrameShown));
  if (length > out.size()) out += "... (" + std::to_string(length) + " bytes)";
  return out;
}

std::string text_of(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::uint64_t number_of(const json::Object& object, std::string_view key, std::uint64_t fallback) {
  const auto* value = object.if_contains(key);
  if (value && value->is_uint64()) return value->as_uint64();
  if (value && value->is_int64() && value->as_int64() >= 0) {
    return static_cast<std::uint64_t>(value->as_int64());
  }
  return fallback;
}

std::string quoted(std::string_view text) {
  return std::string("\"").append(text).append("\"");
}

std::string protocol_text(const ObservationProtocolIdentity& p) {
  return p.type + " v" + std::to_string(p.contractVersion) + " (" + p.payloadSchemaDigest + ")";
}

// Why an observation's protocol is none of the declared ones.
std::string protocol_mismatch(const ObservationProtocolIdentity& sent,
                              const std::vector<ObservationProtocolIdentity>& declared) {
  std::vector<const ObservationProtocolIdentity*> same_type;
  for (const auto& p : declared) {
    if (p.type == sent.type) same_type.push_back(&p);
  }
  if (same_type.empty()) {
    std::string list;
    for (const auto& p : declared) list += (list.empty() ? "" : ", ") + p.type;
    return "its protocol type " + quoted(sent.type) + " is not declared (declared: " + list + ")";
  }
  for (const auto* p : same_type) {
    if (p->contractVersion == sent.contractVersion) {
      return "its payload schema digest " + sent.payloadSchemaDigest + " is not the digest of " +
             sent.type + "'s payload schema in the project (" + p->payloadSchemaDigest +
             "): the connector was built against another version of the schema file";
    }
  }
  std::string versions;
  for (const auto* p : same_type) {
    versions += (versions.empty() ? "" : ", ") + std::to_string(p->contractVersion);
  }
  return "its contractVersion is " + std::to_string(sent.contractVersion) +
         ", but the project declares " + sent.type + " with contractVersion " + versions;
}

// Which part of a hello is not what the host asked for.
std::string hello_mismatch(const ConnectorToHostMessage& message, std::string_view session_id,
                           const ConnectorReleaseIdentity& expected) {
  const auto* hello = std::get_if<HelloMessage>(&message);
  if (!hello) {
    return "the first message was " + quoted(message_type(message)) +
           "; the connector must answer host.initialize with connector.hello";
  }
  if (hello->protocolVersion != kProtocolVersion) {
    return "the hello carries protocolVersion " + std::to_string(hello->protocolVersion) +
           "; the host speaks protocol version " + std::to_string(kProtocolVersion);
  }
  if (hello->sessionId != session_id) {
    return "the hello carries sessionId " + quoted(hello->sessionId) + ", not this launch's " +
           quoted(session_id);
  }
  const auto& got = hello->identity;
  const std::pair<const char*, std::pair<const std::string*, const std::string*>> members[] = {
      {"packageId", {&got.packageId, &expected.packageId}},
      {"packageVersion", {&got.packageVersion, &expected.packageVersion}},
      {"manifestDigest", {&got.manifestDigest, &expected.manifestDigest}},
      {"contributionId", {&got.contributionId, &expected.contributionId}},
      {"executableDigest", {&got.executableDigest, &expected.executableDigest}},
  };
  for (const auto& [name, values] : members) {
    if (*values.first != *values.second) {
      return std::string("identity.") + name + " is " + quoted(*values.first) + ", expected " +
             quoted(*values.second) + " (echo expectedIdentity from host.initialize)";
    }
  }
  return "the hello does not match the expected identity";
}

class Replay {
 public:
  Replay(const TraceAttempt& attempt, const ProjectRules& rules)
      : attempt_(attempt), rules_(rules) {
    result_.number = attempt.number;
  }

  AttemptAnalysis run() {
    if (attempt_.dropped) {
      result_.notes.push_back("trace segments " + std::to_string(attempt_.dropped->first) + " to " +
                              std::to_string(attempt_.dropped->second) +
                              " were removed to bound the trace; frames in between are not known");
    }
    if (attempt_.cut_short) result_.notes.push_back("the trace's last record is incomplete");
    for (const auto& record : attempt_.records) {
      if (start_ns_ == 0) start_ns_ = record.time_ns;
      handle(record);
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
    if (!result_.cause) judge_end();
    name_first_failure();
    return std::move(result_);
  }

 private:
  double ms(std::uint64_t time_ns) const {
    return static_cast<double>(time_ns - std::min(time_ns, start_ns_)) / 1e6;
  }

  // How the attempt ended, by the first failure in it: a crash signal, the memory limit, a
  // protocol rule, a deadline. The launcher's own line tells the first two apart from an early
  // end of output.
  void name_first_failure() {
    if (!result_.cause) {
      result_.failureKind = exit_ ? "clean" : "unknown";
      result_.ended = exit_ ? "clean stop, launcher " + describe_wait_status(exit_->extra)
                            : "stopped by the host, no broken rule in the trace";
      return;
    }
    const Cause& c = *result_.cause;
    const std::string_view verdict = result_.verdict;
    if (c.rule == "connector process" || c.rule == "process exit") {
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
    } else if (c.rule == "connector status failed") {
      result_.failureKind = "connector failure";
      result_.ended = c.sessionText;
    } else {
      result_.failureKind = "process";
      result_.ended = c.sessionText + (verdict.empty() ? "" : " (" + std::string(verdict) + ")");
    }
  }

  void fail(const ConnectorFailure& failure, std::string rule, std::string explanation,
            const TraceRecord* record) {
    Cause cause;
    cause.rule = std::move(rule);
    cause.code = std::string(describe_failure(failure).code);
    cause.sessionText = failure.text();
    cause.explanation = std::move(explanation);
    cause.attempt = attempt_.number;
    if (record) {
      cause.record = record->sequence;
      cause.atMs = ms(record->time_ns);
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
      if (r.extra > limits_maximum_) return too_long(r);
      partial_ = &r;
      return;
    }
    if (r.tag == trace::kEof && r.payload == "connector") connector_closed_ = &r;
    if (r.tag == trace::kExit) exit_ = &r;
  }

  void host_frame(const TraceRecord& r) {
    ++result_.hostFrames;
    last_host_ns_ = r.time_ns;
    auto value = json::parse(r.payload);
    if (!value || !value->is_object()) return;
    const auto& m = value->as_object();
    const std::string type = text_of(m, "type");
    if (type == "host.initialize") {
      initialize_ns_ = r.time_ns;
      session_id_ = text_of(m, "sessionId");
      if (const auto* id = m.if_contains("expectedIdentity"); id && id->is_object()) {
        const auto& o = id->as_object();
        identity_ = {text_of(o, "packageId"), text_of(o, "packageVersion"),
                     text_of(o, "manifestDigest"), text_of(o, "contributionId"),
                     text_of(o, "executableDigest")};
      }
      if (const auto* list = m.if_contains("observationProtocols"); list && list->is_array()) {
        for (const auto& p : list->as_array()) {
          if (!p.is_object()) continue;
          declared_.push_back(
              {text_of(p.as_object(), "type"),
               static_cast<std::uint32_t>(number_of(p.as_object(), "contractVersion", 0)),
               text_of(p.as_object(), "payloadSchemaDigest")});
        }
      }
      if (const auto* limits = m.if_contains("limits"); limits && limits->is_object()) {
        const auto& l = limits->as_object();
        limits_maximum_ = number_of(l, "maximumMessageBytes", limits_maximum_);
        startup_ms_ = number_of(l, "startupTimeoutMs", startup_ms_);
        health_ms_ = number_of(l, "healthTimeoutMs", health_ms_);
        grace_ms_ = number_of(l, "shutdownGraceMs", grace_ms_);
      }
    } else if (type == "host.ping") {
      ping_nonce_ = text_of(m, "nonce");
      ping_ns_ = r.time_ns;
    } else if (type == "host.stop") {
      state_.stopping = true;
    }
  }

  void too_long(const TraceRecord& r) {
    fail(ConnectorFailure::protocol_violation(std::string(kConnectorFrameTooLong)), "message size",
         "a connector frame grew past " + std::to_string(limits_maximum_) +
             " bytes without its line feed (a frame is one JSON document on one line, at most 64 "
             "KiB)",
         &r);
  }

  bool late(const TraceRecord& r, std::uint64_t since_ns, std::uint64_t limit_ms,
            std::string_view phase, std::string_view what) {
    if (since_ns == 0 || r.time_ns < since_ns) return false;
    const std::uint64_t waited = (r.time_ns - since_ns) / 1000000;
    if (waited <= limit_ms) return false;
    fail(ConnectorFailure::lifecycle_timeout(std::string(phase)), "lifecycle timeouts",
         std::string(what) + " came " + std::to_string(waited) + " ms later; the limit is " +
             std::to_string(limit_ms) + " ms",
         &r);
    return true;
  }

  void connector_frame(const TraceRecord& r) {
    ++result_.connectorFrames;
    partial_ = nullptr;
    // Deadlines first: the session gives up before it sees a late frame.
    if (!hello_seen_) {
      if (late(r, initialize_ns_, startup_ms_, "identity handshake",
               "the connector's first message after host.initialize")) {
        return;
      }
    } else if (ping_nonce_) {
      if (late(r, ping_ns_, health_ms_, "health pong", "the answer to host.ping")) return;
    } else if (state_.stopping) {
      if (late(r, std::max(last_host_ns_, last_connector_ns_), grace_ms_, "protocol message",
               "after host.stop, the connector's next message")) {
        return;
      }
    }
    last_connector_ns_ = r.time_ns;
    if (r.extra > limits_maximum_) return too_long(r);
    auto decoded = decode_frame(r.payload);
    if (!decoded) {
      fail(decoded.error().to_failure(), "strict frame decoding",
           "the frame is not one valid connector message: " + decoded.error().text, &r);
      return;
    }
    const ConnectorToHostMessage& message = *decoded;
    if (!hello_seen_) {
      hello_seen_ = true;
      if (!hello_accepted(message, session_id_, identity_)) {
        fail(ConnectorFailure::protocol_violation(std::string(kHelloMismatch)),
             "identity handshake", hello_mismatch(message, session_id_, identity_), &r);
      }
      return;
    }
    if (ping_nonce_) {
      if (!pong_answers(message, session_id_, *ping_nonce_)) {
        const auto* pong = std::get_if<PongMessage>(&message);
        fail(ConnectorFailure::protocol_violation(std::string(kUnansweredPing)), "health ping",
             pong ? "the pong's nonce " + quoted(pong->nonce) + " is not the ping's " +
                        quoted(*ping_nonce_)
                  : "host.ping was answered with " + quoted(message_type(message)) +
                        " instead of connector.pong",
             &r);
      }
      ping_nonce_.reset();
      return;
    }
    if (session_id_of(message) != session_id_) {
      fail(ConnectorFailure::protocol_violation(std::string(kChangedSession)), "session identity",
           "the message carries sessionId " + quoted(session_id_of(message)) + ", not " +
               quoted(session_id_),
           &r);
      return;
    }
    std::visit([&](const auto& m) { on(m, r); }, message);
  }

  void on(const HelloMessage&, const TraceRecord& r) {
    fail(ConnectorFailure::protocol_violation(std::string(kRepeatedHello)), "identity handshake",
         "a second connector.hello after the handshake", &r);
  }
  void on(const PongMessage&, const TraceRecord& r) {
    fail(ConnectorFailure::protocol_violation(std::string(kUnsolicitedPong)), "health ping",
         "a connector.pong while no host.ping waited for one", &r);
  }
  void on(const StatusMessage& m, const TraceRecord& r) {
    if (m.status == "failed") {
      const std::string code(normalize_failure_code(m.detail.value_or("")));
      fail(ConnectorFailure::process_failure(bounded_failure_text(code)), "connector status failed",
           "the connector reported status \"failed\" with detail " +
               (m.detail ? quoted(*m.detail) : std::string("(none)")) +
               (m.detail && *m.detail == code ? "" : ", which the host records as " + code),
           &r);
      return;
    }
    if (!status_accepted(m.status, state_)) {
      const char* when = state_.stopping ? "after host.stop"
                         : state_.ready  ? "after \"ready\""
                                         : "before \"ready\"";
      fail(ConnectorFailure::protocol_violation(invalid_status_text(m.status)),
           "status transitions",
           "status " + quoted(m.status) + " is not allowed " + when +
               " (starting and ready before ready; degraded while ready; stopping and stopped "
               "after host.stop)",
           &r);
      return;
    }
    if (m.status == "ready") state_.ready = true;
    if (m.status == "stopped") stopped_ = &r;
  }
  void on(const HealthMessage&, const TraceRecord& r) {
    if (!health_accepted(state_)) {
      fail(ConnectorFailure::protocol_violation(std::string(kHealthOutsideReady)),
           "status transitions",
           state_.stopping ? "connector.health after host.stop"
                           : "connector.health before \"ready\"",
           &r);
    }
  }
  void on(const SourcesMessage& m, const TraceRecord& r) {
    const auto violation = ConnectorFailure::protocol_violation(std::string(kUndeclaredSources));
    if (!state_.ready || state_.stopping) {
      fail(violation, "status transitions",
           state_.stopping ? "connector.sources after host.stop"
                           : "connector.sources before \"ready\"",
           &r);
      return;
    }
    if (m.sources.size() > kMaximumSources) {
      fail(violation, "declared source types",
           std::to_string(m.sources.size()) + " sources in one message; at most " +
               std::to_string(kMaximumSources),
           &r);
      return;
    }
    if (rules_.declaredSourceTypes) {
      for (const auto& s : m.sources) {
        if (!source_type_declared(s, *rules_.declaredSourceTypes)) {
          std::string list;
          for (const auto& t : *rules_.declaredSourceTypes) list += (list.empty() ? "" : ", ") + t;
          fail(violation, "declared source types",
               "source " + quoted(s.sourceId) + " has sourceType " + quoted(s.sourceType) +
                   ", which the project does not declare (declared: " + list + ")",
               &r);
          return;
        }
      }
    }
    if (rules_.expectedSourceIds) {
      for (const auto& s : m.sources) {
        const auto& ids = *rules_.expectedSourceIds;
        if (std::find(ids.begin(), ids.end(), s.sourceId) == ids.end()) {
          fail(ConnectorFailure::sink_rejection(std::string(cli::kSourceOutsideFixture)),
               "fixture sources",
               "source " + quoted(s.sourceId) + " is not among the fixture's expectedSourceIds",
               &r);
          return;
        }
      }
    }
  }
  void on(const ObservationMessage& m, const TraceRecord& r) {
    if (observation_accepted(m.observation, declared_, state_)) return;
    const auto violation =
        ConnectorFailure::protocol_violation(std::string(kUndeclaredObservation));
    if (!state_.ready || state_.stopping) {
      fail(violation, "status transitions",
           "observation " + quoted(m.observation.sourceEventId) +
               (state_.stopping ? " after host.stop" : " before \"ready\""),
           &r);
      return;
    }
    const bool version_differs =
        std::any_of(declared_.begin(), declared_.end(), [&](const auto& p) {
          return p.type == m.observation.protocol.type &&
                 p.contractVersion != m.observation.protocol.contractVersion;
        });
    const bool type_known = std::any_of(declared_.begin(), declared_.end(), [&](const auto& p) {
      return p.type == m.observation.protocol.type;
    });
    fail(violation,
         !type_known       ? "declared protocols"
         : version_differs ? "contract versions"
                           : "schema digests",
         "observation " + quoted(m.observation.sourceEventId) + " uses " +
             protocol_text(m.observation.protocol) + ": " +
             protocol_mismatch(m.observation.protocol, declared_),
         &r);
  }

  void judge_end() {
    const std::string verdict_part =
        result_.verdict.empty() ? std::string() : " The launcher said: " + result_.verdict;
    if (exit_) {
      const std::uint64_t status = exit_->extra;
      if (stopped_ && status == 0) return;  // the clean end
      if (stopped_) {
        fail(ConnectorFailure::process_failure("connector exited with " + std::to_string(status)),
             "process exit",
             "after \"stopped\" the launcher ended with " + describe_wait_status(status) + "." +
                 verdict_part,
             exit_);
        return;
      }
      std::string how = partial_
                            ? "the connector wrote " + std::to_string(partial_->extra) +
                                  " bytes of a frame without its line feed, then its output ended"
                            : "the connector's output ended before the session was over";
      if (const std::string_view hint =
              launcher_hint(launcher_end_of(attempt_), result_.connectorFrames);
          !hint.empty()) {
        how = std::string(hint) + "; " + how;
      }
      fail(ConnectorFailure::process_failure(std::string(kConnectorClosedStdout)),
           "connector process",
           how + "; the launcher ended with " + describe_wait_status(status) + "." + verdict_part,
           partial_ ? partial_ : exit_);
      return;
    }
    // No end recorded: the host stopped the launch (it kills the launcher), which it does after
    // a failure, mostly a deadline, since every rule on a frame is found above.
    if (connector_closed_ && !stopped_) {
      // The launcher was stopped before it could say why the connector's output ended.
      fail(ConnectorFailure::process_failure(std::string(kConnectorClosedStdout)),
           "connector process",
           std::string(partial_ ? "the connector wrote " + std::to_string(partial_->extra) +
                                      " bytes of a frame without its line feed, then "
                                : "") +
               "the connector's output ended before the session was over; the host stopped the "
               "launcher before its exit was recorded",
           connector_closed_);
    } else if (!hello_seen_ && initialize_ns_ != 0) {
      fail(ConnectorFailure::lifecycle_timeout("identity handshake"), "lifecycle timeouts",
           partial_ ? "the connector wrote " + std::to_string(partial_->extra) +
                          " bytes of its hello without the line feed, then nothing"
                    : "no answer to host.initialize within " + std::to_string(startup_ms_) + " ms",
           partial_);
    } else if (ping_nonce_) {
      fail(ConnectorFailure::lifecycle_timeout("health pong"), "health ping",
           "no connector.pong within " + std::to_string(health_ms_) + " ms of host.ping", nullptr);
    } else if (stopped_) {
      fail(ConnectorFailure::lifecycle_timeout("process exit"), "process exit",
           "the connector said \"stopped\" but did not exit within " + std::to_string(grace_ms_) +
               " ms",
           stopped_);
    } else if (state_.stopping) {
      fail(ConnectorFailure::lifecycle_timeout("protocol message"), "lifecycle timeouts",
           partial_ ? "after host.stop the connector wrote " + std::to_string(partial_->extra) +
                          " bytes of a frame without its line feed, then nothing"
                    : "after host.stop no message came within " + std::to_string(grace_ms_) + " ms",
           partial_);
    } else if (partial_) {
      fail(ConnectorFailure::lifecycle_timeout("protocol message"), "lifecycle timeouts",
           "the connector wrote " + std::to_string(partial_->extra) +
               " bytes of a frame without its line feed, then nothing",
           partial_);
    } else {
      result_.notes.push_back(
          "the trace ends without the launcher's end and without a broken rule: the host stopped "
          "the launch (a failed write to the connector, or a limit not visible in the frames)");
    }
  }

  const TraceAttempt& attempt_;
  const ProjectRules& rules_;
  AttemptAnalysis result_;
  std::uint64_t start_ns_ = 0;
  std::uint64_t initialize_ns_ = 0;
  std::uint64_t last_host_ns_ = 0;
  std::uint64_t last_connector_ns_ = 0;
  std::uint64_t ping_ns_ = 0;
  std::optional<std::string> ping_nonce_;
  std::string session_id_;
  ConnectorReleaseIdentity identity_;
  std::vector<ObservationProtocolIdentity> declared_;
  std::uint64_t limits_maximum_ = 65536;
  std::uint64_t startup_ms_ = 3000;
  std::uint64_t health_ms_ = 3000;
  std::uint64_t grace_ms_ = 2000;
  Lifecycle state_;
  bool hello_seen_ = false;
  const TraceRecord* partial_ = nullptr;
  const TraceRecord* stopped_ = nullptr;
  const TraceRecord* connector_closed_ = nullptr;
  const TraceRecord* exit_ = nullptr;
};

}  // namespace

AttemptAnalysis replay_attempt(const TraceAttempt& attempt, const ProjectRules& rules) {
  return Replay(attempt, rules).run();
}

}  // namespace vorhal::explain
