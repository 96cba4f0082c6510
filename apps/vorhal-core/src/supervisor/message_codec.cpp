#include "supervisor/message_codec.h"

#include <initializer_list>
#include <span>
#include <utility>

namespace vorhal::supervisor {
namespace {

// Encoding. The simple host messages are assembled directly: they are written once per
// observation and their shape never varies.

void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  json::append_quoted(out, value);
}

void begin_message(std::string& out, std::string_view type, std::string_view session_id) {
  out += "{\"type\":";
  json::append_quoted(out, type);
  append_text_member(out, "sessionId", session_id);
}

void encode(const InitializeMessage& m, std::string& out) {
  json::Writer w(json::Style::kCompact, 512);
  w.begin_object();
  w.key("type");
  w.string("host.initialize");
  w.key("sessionId");
  w.string(m.sessionId);
  w.key("protocolVersion");
  w.u64(m.protocolVersion);
  w.key("expectedIdentity");
  write_record(w, m.expectedIdentity);
  w.key("observationProtocols");
  w.begin_array();
  for (const auto& protocol : m.observationProtocols) project::write_record(w, protocol);
  w.end_array();
  w.key("configuration");
  w.value(json::Value(m.configuration));
  w.key("grantedResources");
  w.begin_array();
  for (const auto& grant : m.grantedResources) project::write_record(w, grant);
  w.end_array();
  w.key("networkBrokers");
  w.begin_array();
  for (const auto& broker : m.networkBrokers) write_record(w, broker);
  w.end_array();
  w.key("limits");
  write_record(w, m.limits);
  w.end_object();
  out += std::move(w).text();
}

void encode(const StartMessage& m, std::string& out) {
  begin_message(out, "host.start", m.sessionId);
  out += '}';
}

void encode(const StopMessage& m, std::string& out) {
  begin_message(out, "host.stop", m.sessionId);
  append_text_member(out, "reason", m.reason);
  out += '}';
}

void encode(const PingMessage& m, std::string& out) {
  begin_message(out, "host.ping", m.sessionId);
  append_text_member(out, "nonce", m.nonce);
  out += '}';
}

void encode(const ReceiptMessage& m, std::string& out) {
  begin_message(out, "host.observation.receipt", m.sessionId);
  append_text_member(out, "sourceEventId", m.sourceEventId);
  append_text_member(out, "disposition", m.disposition);
  if (m.detail) append_text_member(out, "detail", *m.detail);
  out += '}';
}

// Decoding.

constexpr std::string_view kConnectorTags[] = {"connector.hello",       "connector.status",
                                               "connector.health",      "connector.sources",
                                               "connector.observation", "connector.pong"};

// Reads the members of one message object. Field 0 is always the tag, already read by the scan;
// members the message does not define are skipped. on_field(index) consumes one defined member.
template <class F>
bool read_message(json::Cursor& cursor, std::string_view name,
                  std::span<const std::string_view> fields, std::initializer_list<int> required,
                  F&& on_field) {
  json::Members members(cursor, fields);
  return cursor.object(name, [&](std::string_view key) {
    int index = members.index_or_ignore(key);
    if (index == -1) return false;
    if (index == -2 || index == 0) return cursor.skip();
    return on_field(index);
  }) && members.require(required);
}

bool read(json::Cursor& c, HelloMessage& m) {
  static constexpr std::string_view kFields[] = {"type", "sessionId", "protocolVersion",
                                                 "identity"};
  return read_message(c, "struct variant ConnectorToHostMessage::Hello", kFields, {1, 2, 3},
                      [&](int i) {
                        switch (i) {
                          case 1:
                            return c.string(m.sessionId);
                          case 2:
                            return c.u32(m.protocolVersion);
                          default:
                            return read_record(c, m.identity);
                        }
                      });
}

bool read(json::Cursor& c, StatusMessage& m) {
  static constexpr std::string_view kFields[] = {"type", "sessionId", "status", "detail",
                                                 "occurredAt"};
  return read_message(c, "struct variant ConnectorToHostMessage::Status", kFields, {1, 2, 4},
                      [&](int i) {
                        switch (i) {
                          case 1:
                            return c.string(m.sessionId);
                          case 2:
                            return c.string(m.status);
                          case 3:
                            return c.optional_string(m.detail);
                          default:
                            return c.string(m.occurredAt);
                        }
                      });
}

bool read(json::Cursor& c, HealthMessage& m) {
  static constexpr std::string_view kFields[] = {"type",    "sessionId",  "status",
                                                 "summary", "occurredAt", "checks"};
  return read_message(c, "struct variant ConnectorToHostMessage::Health", kFields, {1, 2, 4},
                      [&](int i) {
                        switch (i) {
                          case 1:
                            return c.string(m.sessionId);
                          case 2:
                            return c.string(m.status);
                          case 3:
                            return c.optional_string(m.summary);
                          case 4:
                            return c.string(m.occurredAt);
                          default:
                            return c.array("a sequence", [&] {
                              json::Value element;
                              if (!c.value(element)) return false;
                              m.checks.push_back(std::move(element));
                              return true;
                            });
                        }
                      });
}

bool read(json::Cursor& c, SourcesMessage& m) {
  static constexpr std::string_view kFields[] = {"type", "sessionId", "revision", "observedAt",
                                                 "sources"};
  return read_message(c, "struct variant ConnectorToHostMessage::Sources", kFields, {1, 2, 3, 4},
                      [&](int i) {
                        switch (i) {
                          case 1:
                            return c.string(m.sessionId);
                          case 2:
                            return c.u64(m.revision);
                          case 3:
                            return c.string(m.observedAt);
                          default:
                            return c.array("a sequence", [&] {
                              ConnectorSource source;
                              if (!read_record(c, source)) return false;
                              m.sources.push_back(std::move(source));
                              return true;
                            });
                        }
                      });
}

bool read(json::Cursor& c, ObservationMessage& m) {
  static constexpr std::string_view kFields[] = {"type", "sessionId", "observation"};
  return read_message(c, "struct variant ConnectorToHostMessage::Observation", kFields, {1, 2},
                      [&](int i) {
                        if (i == 1) return c.string(m.sessionId);
                        return read_record(c, m.observation);
                      });
}

bool read(json::Cursor& c, PongMessage& m) {
  static constexpr std::string_view kFields[] = {"type", "sessionId", "occurredAt", "nonce"};
  return read_message(c, "struct variant ConnectorToHostMessage::Pong", kFields, {1, 2, 3},
                      [&](int i) {
                        switch (i) {
                          case 1:
                            return c.string(m.sessionId);
                          case 2:
                            return c.string(m.occurredAt);
                          default:
                            return c.string(m.nonce);
                        }
                      });
}

// A message of the same kind as the one already in place is read over it, so its texts keep
// their storage from frame to frame. Reading sets every required member; what it may leave
// untouched (optional members, lists it appends to) is cleared here first.
void prepare_reuse(HelloMessage&) {}
void prepare_reuse(StatusMessage& m) {
  m.detail.reset();
}
void prepare_reuse(HealthMessage& m) {
  m.summary.reset();
  m.checks.clear();
}
void prepare_reuse(SourcesMessage& m) {
  m.sources.clear();
}
void prepare_reuse(ObservationMessage&) {}
void prepare_reuse(PongMessage&) {}

template <class M>
bool read_variant(json::Cursor& cursor, ConnectorToHostMessage& out) {
  M* message = std::get_if<M>(&out);
  if (message) {
    prepare_reuse(*message);
  } else {
    message = &out.emplace<M>();
  }
  return read(cursor, *message) && cursor.end_document();
}

// Finds the tag wherever it sits in the object. Runs on a copy of the cursor, so the members are
// then decoded from the start once the variant is known.
expected<int, std::string> scan_tag(json::Cursor scan) {
  std::string scratch;
  std::string_view tag;
  bool found = false;
  scan.object("internally tagged enum ConnectorToHostMessage", [&](std::string_view key) {
    if (key != "type") return scan.skip();
    found = true;
    scan.string_ref(tag, scratch);
    return false;  // stop at the tag; the full decode checks the rest
  });
  if (!scan.ok()) return unexpected(scan.error());
  if (!found) {
    scan.fail_missing_field("type");
    return unexpected(scan.error());
  }
  for (int i = 0; i < static_cast<int>(std::size(kConnectorTags)); ++i) {
    if (tag == kConnectorTags[i]) return i;
  }
  scan.fail_unknown_variant(tag, kConnectorTags);
  return unexpected(scan.error());
}

// Connectors nearly always write the tag first and plainly: `{"type":"connector.observation",`.
// That exact prefix settles the variant without a look-ahead pass; the full decode still reads
// and checks every member, the tag included.
int leading_tag(std::string_view text) {
  constexpr std::string_view kLead = R"({"type":")";
  if (!text.starts_with(kLead)) return -1;
  text.remove_prefix(kLead.size());
  for (int i = 0; i < static_cast<int>(std::size(kConnectorTags)); ++i) {
    const std::string_view tag = kConnectorTags[i];
    if (text.size() > tag.size() && text.starts_with(tag) && text[tag.size()] == '"') return i;
  }
  return -1;
}

}  // namespace

void encode_host_message(const HostToConnectorMessage& message, std::string& out) {
  std::visit([&out](const auto& m) { encode(m, out); }, message);
}

std::string encode_host_message(const HostToConnectorMessage& message) {
  std::string out;
  encode_host_message(message, out);
  return out;
}

bool decode_connector_message(std::string_view text, ConnectorToHostMessage& out,
                              std::string& error) {
  json::Cursor cursor(text);
  bool read = false;
  if (cursor.begin_document()) {
    const int leading = leading_tag(text);
    auto tag = leading >= 0 ? expected<int, std::string>(leading) : scan_tag(cursor);
    if (!tag) {
      error = std::move(tag).error();
      return false;
    }
    // One reader per tag, in the order of the tags and of the union's alternatives.
    using Reader = bool (*)(json::Cursor&, ConnectorToHostMessage&);
    static constexpr Reader kReaders[] = {
        read_variant<HelloMessage>,   read_variant<StatusMessage>,      read_variant<HealthMessage>,
        read_variant<SourcesMessage>, read_variant<ObservationMessage>, read_variant<PongMessage>};
    static_assert(std::size(kReaders) == std::size(kConnectorTags));
    read = kReaders[*tag](cursor, out);
  }
  if (!read) error = cursor.error();
  return read;
}

expected<ConnectorToHostMessage, std::string> decode_connector_message(std::string_view text) {
  ConnectorToHostMessage message;
  std::string error;
  if (!decode_connector_message(text, message, error)) return unexpected(std::move(error));
  return message;
}

}  // namespace vorhal::supervisor
