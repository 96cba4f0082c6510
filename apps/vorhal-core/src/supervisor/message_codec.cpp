#include "supervisor/message_codec.h"

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <variant>

namespace vorhal::supervisor {
namespace {

// The `type` tags of a message union, in the order of its alternatives.
template <class Variant>
struct Tags;
template <class... M>
struct Tags<std::variant<M...>> {
  static constexpr std::string_view kList[] = {M::kType...};
};
constexpr std::span<const std::string_view> kConnectorTags = Tags<ConnectorToHostMessage>::kList;

// A message of the same kind as the one already in place is read over it, so its texts keep their
// storage from frame to frame.
template <class M>
bool read_variant(json::Cursor& cursor, ConnectorToHostMessage& out) {
  M* message = std::get_if<M>(&out);
  if (message) {
    json::prepare_read(*message);
  } else {
    message = &out.emplace<M>();
  }
  return json::read_record(cursor, *message) && cursor.end_document();
}

// One reader per alternative, in the order of the tags.
using Reader = bool (*)(json::Cursor&, ConnectorToHostMessage&);
template <class... M>
constexpr std::array<Reader, sizeof...(M)> readers(const std::variant<M...>*) {
  return {read_variant<M>...};
}
constexpr auto kReaders = readers(static_cast<const ConnectorToHostMessage*>(nullptr));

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
  for (std::size_t i = 0; i < kConnectorTags.size(); ++i) {
    if (tag == kConnectorTags[i]) return static_cast<int>(i);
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
  for (std::size_t i = 0; i < kConnectorTags.size(); ++i) {
    const std::string_view tag = kConnectorTags[i];
    if (text.size() > tag.size() && text.starts_with(tag) && text[tag.size()] == '"') {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

void encode_host_message(const HostToConnectorMessage& message, std::string& out) {
  // The writer goes on from the caller's text and hands it back, storage and all.
  json::Writer writer(json::Style::kCompact, std::move(out));
  std::visit([&writer](const auto& m) { json::write_record(writer, m); }, message);
  out = std::move(writer).text();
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
    read = kReaders[static_cast<std::size_t>(*tag)](cursor, out);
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
