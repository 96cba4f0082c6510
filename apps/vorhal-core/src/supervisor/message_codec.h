// JSON forms of whole protocol messages: host messages are encoded in their fixed member order,
// connector messages are decoded strictly.
#pragma once

#include <string>
#include <string_view>

#include "supervisor/messages.h"
#include "support/expected.h"

namespace vorhal::supervisor {

// Compact JSON of a host message: `type` first, then the members in their fixed order, the
// configuration object with sorted keys, a receipt's detail left out when absent. No line feed.
std::string encode_host_message(const HostToConnectorMessage& message);
// The same, appended to `out`.
void encode_host_message(const HostToConnectorMessage& message, std::string& out);

// Decodes one JSON document (optionally surrounded by JSON whitespace) as a connector message.
// The tag may appear anywhere in the object; members the message does not define are ignored, but
// nested records are strict. The error is the reader's message with its line and column.
expected<ConnectorToHostMessage, std::string> decode_connector_message(std::string_view text);
// The same into `out`, for callers that keep the message in a place of their own: a message of
// the same kind already there is read over, keeping its storage. On failure `error` holds the
// message and `out` is left in an unspecified valid state.
bool decode_connector_message(std::string_view text, ConnectorToHostMessage& out,
                              std::string& error);

}  // namespace vorhal::supervisor
