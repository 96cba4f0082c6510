// vorhal_connector.hpp: the Vorhal connector kit for C++17. One header, standard library and
// POSIX only; copy it next to your connector and include it.
//
//   vorhal::kit::Connector c;
//   if (!c.open()) return 1;                  initialize, hello (identity echoed), start,
//                                             "starting"; host pings are answered from now on
//   c.config_text("key")                      configuration values by key: optional<string>;
//   c.config_number / config_integer / config_bool / config_json
//   c.broker_fd("http://127.0.0.1:8765")      brokered network descriptor of a grant, or -1;
//   c.broker_fd_for("endpointKey")            ... of a grant written "configuration:endpointKey"
//   c.ready();  c.degraded("detail");         lifecycle statuses, in the allowed order only
//   c.sources(1, {{"id", "acme.type", "Name", {{"model", "WS-100"}}}});
//   c.health("ok", "summary");
//   if (c.publish("event-1", "acme.protocol", "source-id",
//                 {{"temperatureCelsius", 21.5}, {"tags", vorhal::kit::Array{"a", "b"}}})
//       != vorhal::kit::Result::ok) break;    waits for the receipt; Result::stop: the host asked
//                                             to stop, publish nothing more
//   c.publish_json(id, type, source, R"({"a":1})")  the payload as JSON text
//   return c.finish();                        waits for host.stop, "stopping", "stopped"; 0
//   return c.fail("source_unavailable");      status "failed" with that code; returns 1
//
// Every call that writes returns Result::ok, Result::stop (the host asked to stop: publish nothing
// more, go to finish) or Result::error (the host went away, a frame would pass the 64 KiB limit,
// or a call came out of order; the reason is in c.error()).
//
// Why publishing waits for its receipt: after a restart the host counts the receipts of earlier
// attempts, so "host.stop" may follow any receipt, and an observation written after it fails the
// run as late. The host writes the receipt that reaches its boundary and "host.stop" in one
// write, so once a receipt is read the kit reads whatever else is already there, without
// waiting: a stop among it makes publish return Result::stop. Nothing in the kit sleeps.
//
// Build: c++ -std=c++17 -O2 -pthread connector.cpp
#ifndef VORHAL_CONNECTOR_HPP
#define VORHAL_CONNECTOR_HPP

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace vorhal::kit {

constexpr std::size_t kMaxFrame = 65536;
constexpr int kMaxDepth = 128;

enum class Result { ok, stop, error };

// ---- Values an author writes ------------------------------------------------------------------

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

// JSON text that is written as it is (checked to be one JSON value when it is written).
struct RawJson {
  std::string text;
};

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int n) : v_(static_cast<long long>(n)) {}
  Value(long n) : v_(static_cast<long long>(n)) {}
  Value(long long n) : v_(n) {}
  Value(unsigned n) : v_(static_cast<long long>(n)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(RawJson raw) : v_(std::move(raw)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  std::variant<std::nullptr_t, bool, long long, double, std::string, RawJson, Array, Object> v_;
};

// ---- JSON reading: values are views into the host's message text -----------------------------

namespace detail {

inline std::size_t ws(std::string_view t, std::size_t p) {
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
  return p;
}

inline int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::size_t kBad = std::string_view::npos;

inline std::size_t skip_string(std::string_view t, std::size_t p) {
  for (++p; p < t.size(); ++p) {
    const auto c = static_cast<unsigned char>(t[p]);
    if (c == '"') return p + 1;
    if (c < 0x20) return kBad;
    if (c == '\\') {
      if (++p >= t.size()) return kBad;
      if (t[p] == 'u') {
        if (t.size() - p < 5) return kBad;
        for (int i = 1; i <= 4; ++i)
          if (hex(t[p + i]) < 0) return kBad;
        p += 4;
      } else if (std::string_view("\"\\/bfnrt").find(t[p]) == kBad) {
        return kBad;
      }
    }
  }
  return kBad;
}

inline std::size_t skip_digits(std::string_view t, std::size_t p) {
  const std::size_t start = p;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
  return p == start ? kBad : p;
}

inline std::size_t skip_number(std::string_view t, std::size_t p) {
  if (p < t.size() && t[p] == '-') ++p;
  if (p < t.size() && t[p] == '0') {
    ++p;
  } else if ((p = skip_digits(t, p)) == kBad) {
    return kBad;
  }
  if (p < t.size() && t[p] == '.' && (p = skip_digits(t, p + 1)) == kBad) return kBad;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if ((p = skip_digits(t, p)) == kBad) return kBad;
  }
  return p;
}

// The end of the value at p, or kBad when it is not one well-formed value within the nesting
// limit.
inline std::size_t skip_value(std::string_view t, std::size_t p, int depth) {
  if (p >= t.size()) return kBad;
  switch (t[p]) {
    case '"':
      return skip_string(t, p);
    case '{':
    case '[': {
      const char close = t[p] == '{' ? '}' : ']';
      if (depth > kMaxDepth) return kBad;
      p = ws(t, p + 1);
      if (p < t.size() && t[p] == close) return p + 1;
      for (;;) {
        if (close == '}') {
          if (p >= t.size() || t[p] != '"' || (p = skip_string(t, p)) == kBad) return kBad;
          p = ws(t, p);
          if (p >= t.size() || t[p] != ':') return kBad;
          p = ws(t, p + 1);
        }
        if ((p = skip_value(t, p, depth + 1)) == kBad) return kBad;
        p = ws(t, p);
        if (p < t.size() && t[p] == close) return p + 1;
        if (p >= t.size() || t[p] != ',') return kBad;
        p = ws(t, p + 1);
      }
    }
    case 't':
      return t.substr(p, 4) == "true" ? p + 4 : kBad;
    case 'f':
      return t.substr(p, 5) == "false" ? p + 5 : kBad;
    case 'n':
      return t.substr(p, 4) == "null" ? p + 4 : kBad;
    default:
      return skip_number(t, p);
  }
}

inline void append_utf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at t[p], or 0.
inline std::size_t utf8_length(std::string_view t, std::size_t p) {
  auto at = [&](std::size_t i) {
    return p + i < t.size() ? static_cast<unsigned char>(t[p + i]) : 0u;
  };
  const unsigned b = at(0);
  auto cont = [&](std::size_t i) { return (at(i) & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2) || (b == 0xE0 && at(1) < 0xA0) || (b == 0xED && at(1) > 0x9F)) {
      return 0;
    }
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3) || (b == 0xF0 && at(1) < 0x90) ||
        (b == 0xF4 && at(1) > 0x8F)) {
      return 0;
    }
    return 4;
  }
  return 0;
}

// A JSON string: quotation mark, reverse solidus and control characters escaped, UTF-8 kept;
// bytes that are not UTF-8 become U+FFFD, since the host refuses a frame that is not UTF-8.
inline void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t p = 0; p < s.size();) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++p;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++p;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
    } else if (const std::size_t k = utf8_length(s, p); k > 0) {
      out.append(s.substr(p, k));
      p += k;
    } else {
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
  out += '"';
}

inline std::string now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = text;
  const int millis = static_cast<int>(ts.tv_nsec / 1000000);
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += 'Z';
  return out;
}

}  // namespace detail

// The current time in RFC 3339 form, UTC, with milliseconds (what the kit writes as occurredAt).
inline std::string now_rfc3339() {
  return detail::now();
}

// One JSON value inside a text the kit keeps (a host message, or text given to parse()).
class Json {
 public:
  Json() = default;
  explicit Json(std::string_view text) : text_(text) {}

  // The one JSON value that fills `text` (white space around it allowed), if it is one.
  static std::optional<Json> parse(std::string_view text) {
    const std::size_t start = detail::ws(text, 0);
    const std::size_t end = detail::skip_value(text, start, 1);
    if (end == detail::kBad || detail::ws(text, end) != text.size()) return std::nullopt;
    return Json(text.substr(start, end - start));
  }

  std::string_view text() const { return text_; }
  bool is_object() const { return !text_.empty() && text_[0] == '{'; }
  bool is_array() const { return !text_.empty() && text_[0] == '['; }
  bool is_string() const { return !text_.empty() && text_[0] == '"'; }

  // The value of a member (the last one when it is repeated).
  std::optional<Json> operator[](std::string_view name) const {
    std::optional<Json> found;
    if (!is_object()) return found;
    std::size_t p = detail::ws(text_, 1);
    while (p < text_.size() && text_[p] == '"') {
      const std::size_t key_end = detail::skip_string(text_, p);
      const std::size_t start = detail::ws(text_, detail::ws(text_, key_end) + 1);
      const std::size_t end = detail::skip_value(text_, start, 1);
      if (Json(text_.substr(p, key_end - p)).string() == name) {
        found = Json(text_.substr(start, end - start));
      }
      p = detail::ws(text_, end);
      if (p < text_.size() && text_[p] == ',') p = detail::ws(text_, p + 1);
    }
    return found;
  }

  // The elements of an array (none when it is not one).
  std::vector<Json> elements() const {
    std::vector<Json> out;
    if (!is_array()) return out;
    std::size_t p = detail::ws(text_, 1);
    while (p < text_.size() && text_[p] != ']') {
      const std::size_t end = detail::skip_value(text_, p, 1);
      out.emplace_back(text_.substr(p, end - p));
      p = detail::ws(text_, end);
      if (p < text_.size() && text_[p] == ',') p = detail::ws(text_, p + 1);
    }
    return out;
  }

  // A string decoded into UTF-8; nothing for another type, a NUL or a lone surrogate.
  std::optional<std::string> string() const {
    if (!is_string()) return std::nullopt;
    std::string out;
    const std::string_view t = text_;
    for (std::size_t p = 1; p + 1 < t.size(); ++p) {
      unsigned long code = static_cast<unsigned char>(t[p]);
      if (code != '\\') {
        out += static_cast<char>(code);
        continue;
      }
      const char e = t[++p];
      if (e != 'u') {
        const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
        out += to[from.find(e)];
        continue;
      }
      auto four = [&](std::size_t at) {
        unsigned long v = 0;
        for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<unsigned long>(detail::hex(t[at + i]));
        return v;
      };
      code = four(p + 1);
      p += 4;
      if (code >= 0xDC00 && code <= 0xDFFF) return std::nullopt;
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (t.size() - 1 - p < 7 || t[p + 1] != '\\' || t[p + 2] != 'u') return std::nullopt;
        const unsigned long low = four(p + 3);
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      }
      if (code == 0) return std::nullopt;
      detail::append_utf8(out, code);
    }
    return out;
  }

  std::optional<double> number() const {
    if (text_.empty() || detail::skip_number(text_, 0) != text_.size()) return std::nullopt;
    return std::strtod(std::string(text_).c_str(), nullptr);
  }

  // A whole number (no fraction, no exponent) within the range of long long.
  std::optional<long long> integer() const {
    std::size_t p = 0;
    const bool negative = !text_.empty() && text_[0] == '-';
    if (negative) ++p;
    if (p >= text_.size()) return std::nullopt;
    unsigned long long magnitude = 0;
    for (; p < text_.size(); ++p) {
      const char c = text_[p];
      if (c < '0' || c > '9') return std::nullopt;
      if (magnitude > (9223372036854775808ULL - static_cast<unsigned>(c - '0')) / 10) {
        return std::nullopt;
      }
      magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    }
    if (!negative && magnitude > 9223372036854775807ULL) return std::nullopt;
    if (negative && magnitude == 9223372036854775808ULL) return -9223372036854775807LL - 1;
    return negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  }

  std::optional<bool> boolean() const {
    if (text_ == "true") return true;
    if (text_ == "false") return false;
    return std::nullopt;
  }

 private:
  std::string_view text_;
};

// ---- Writing JSON ------------------------------------------------------------------------------

namespace detail {

inline void write_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no infinities
    return;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", d);
  for (int precision = 1; precision < 17; ++precision) {  // the shortest text that reads back
    char shorter[40];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, d);
    if (std::strtod(shorter, nullptr) == d) {
      std::memcpy(text, shorter, sizeof text);
      break;
    }
  }
  out += text;
}

// False when a RawJson is not one JSON value or the nesting passes the limit.
inline bool write_value(std::string& out, const Value& value, int depth = 1) {
  if (depth > kMaxDepth) return false;
  struct Visitor {
    std::string& out;
    int depth;
    bool operator()(std::nullptr_t) const { return out += "null", true; }
    bool operator()(bool b) const { return out += b ? "true" : "false", true; }
    bool operator()(long long n) const { return out += std::to_string(n), true; }
    bool operator()(double d) const { return write_number(out, d), true; }
    bool operator()(const std::string& s) const { return write_string(out, s), true; }
    bool operator()(const RawJson& raw) const {
      const auto parsed = Json::parse(raw.text);
      if (!parsed) return false;
      out += parsed->text();
      return true;
    }
    bool operator()(const Array& a) const {
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        if (!write_value(out, a[i], depth + 1)) return false;
      }
      return out += ']', true;
    }
    bool operator()(const Object& o) const {
      out += '{';
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out += ',';
        write_string(out, o[i].first);
        out += ':';
        if (!write_value(out, o[i].second, depth + 1)) return false;
      }
      return out += '}', true;
    }
  };
  return std::visit(Visitor{out, depth}, value.v_);
}

}  // namespace detail

// One source for Connector::sources.
struct Source {
  std::string id;
  std::string type;
  std::string display_name;
  Object metadata;
};

// ---- The connector -----------------------------------------------------------------------------

class Connector {
 public:
  Connector() : s_(std::make_shared<Shared>()) {}
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Reads host.initialize, answers with the hello (the expected identity echoed exactly), waits
  // for host.start and reports "starting". False when the host went away or sent no usable
  // initialize.
  bool open() {
    std::thread(reader_main, s_).detach();
    {
      std::unique_lock lock(s_->lock);
      s_->changed.wait(lock, [&] { return !s_->init.empty() || s_->closed; });
      if (s_->init.empty()) return fail_with("the host sent no host.initialize");
    }
    const auto message = Json::parse(s_->init);
    std::optional<Json> session, identity, protocols, configuration, brokers;
    if (!message || !(session = (*message)["sessionId"]) || !session->is_string() ||
        !(identity = (*message)["expectedIdentity"]) ||
        !(protocols = (*message)["observationProtocols"]) ||
        !(configuration = (*message)["configuration"]) ||
        !(brokers = (*message)["networkBrokers"])) {
      return fail_with("host.initialize lacks a member the kit needs");
    }
    {
      std::lock_guard guard(s_->lock);
      s_->session = std::string(session->text());
    }
    protocols_ = *protocols;
    configuration_ = *configuration;
    brokers_ = *brokers;
    std::string frame = begin("connector.hello");
    frame += ",\"protocolVersion\":1,\"identity\":";
    frame += identity->text();
    if (send(frame) != Result::ok) return false;
    {
      std::unique_lock lock(s_->lock);
      s_->changed.wait(lock, [&] { return s_->started || s_->closed; });
      if (!s_->started) return fail_with("the host sent no host.start");
    }
    phase_ = Phase::starting;
    return status("starting", nullptr) == Result::ok;
  }

  // ---- Configuration and brokers

  std::optional<Json> config_json(std::string_view key) const { return configuration_[key]; }
  std::optional<std::string> config_text(std::string_view key) const {
    const auto v = config_json(key);
    return v ? v->string() : std::nullopt;
  }
  std::optional<double> config_number(std::string_view key) const {
    const auto v = config_json(key);
    return v ? v->number() : std::nullopt;
  }
  std::optional<long long> config_integer(std::string_view key) const {
    const auto v = config_json(key);
    return v ? v->integer() : std::nullopt;
  }
  std::optional<bool> config_bool(std::string_view key) const {
    const auto v = config_json(key);
    return v ? v->boolean() : std::nullopt;
  }

  // The descriptor the host opened for the network grant whose resource is `resource` exactly
  // (after a configuration reference is filled in); -1 when there is none.
  int broker_fd(std::string_view resource) const {
    for (const Json& broker : brokers_.elements()) {
      const auto r = broker["resource"];
      const auto fd = broker["fileDescriptor"];
      const auto n = fd ? fd->integer() : std::nullopt;
      if (r && r->string() == resource && n && *n >= 3 && *n < 65536) return static_cast<int>(*n);
    }
    return -1;
  }
  // The same for a grant written as "configuration:<key>".
  int broker_fd_for(std::string_view key) const {
    const auto resource = config_text(key);
    return resource ? broker_fd(*resource) : -1;
  }

  // ---- Lifecycle, sources, health

  Result ready() {
    if (phase_ != Phase::starting) return error_with("ready is allowed once, after starting");
    phase_ = Phase::ready;
    return status("ready", nullptr);
  }

  Result degraded(std::string_view detail) {
    const Result r = ready_write();
    return r != Result::ok ? r : status("degraded", &detail);
  }

  Result health(std::string_view status_text, std::optional<std::string_view> summary = {}) {
    const Result r = ready_write();
    if (r != Result::ok) return r;
    std::string frame = begin("connector.health");
    member(frame, "status", status_text);
    if (summary) member(frame, "summary", *summary);
    member(frame, "occurredAt", detail::now());
    return send(frame);
  }

  Result sources(unsigned long long revision, const std::vector<Source>& list) {
    std::string frame = begin("connector.sources");
    frame += ",\"revision\":" + std::to_string(revision);
    member(frame, "observedAt", detail::now());
    frame += ",\"sources\":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Source& s = list[i];
      frame += i > 0 ? ",{" : "{";
      frame += "\"sourceId\":";
      detail::write_string(frame, s.id);
      member(frame, "sourceType", s.type);
      member(frame, "displayName", s.display_name);
      frame += ",\"metadata\":";
      if (!detail::write_value(frame, s.metadata)) return error_with("metadata is not JSON");
      frame += '}';
    }
    frame += ']';
    const Result r = ready_write();
    return r != Result::ok ? r : send(frame);
  }

  // ---- Observations

  // Sends one observation of the protocol the host announced for `protocol_type` and waits for
  // its receipt: Result::ok; Result::stop when the host asked to stop (before it, or with or right
  // after its receipt). The receipt is in last_disposition() and last_detail().
  Result publish(std::string_view event_id, std::string_view protocol_type,
                 std::string_view source_id, const Object& payload) {
    std::string body;
    if (!detail::write_value(body, payload)) return error_with("the payload is not JSON");
    return publish_text(event_id, protocol_type, source_id, body);
  }

  // The same with the payload given as JSON text (one object).
  Result publish_json(std::string_view event_id, std::string_view protocol_type,
                      std::string_view source_id, std::string_view payload) {
    const auto parsed = Json::parse(payload);
    if (!parsed || !parsed->is_object()) return error_with("the payload is not one JSON object");
    return publish_text(event_id, protocol_type, source_id, parsed->text());
  }

  const std::string& last_disposition() const { return disposition_; }
  const std::string& last_detail() const { return detail_; }
  // The length of the last frame written, line feed not counted.
  std::size_t last_frame_length() const { return last_frame_length_; }
  const std::string& error() const { return error_; }

  // ---- The end

  // Waits for host.stop (pings are answered meanwhile), reports "stopping" and "stopped" and
  // returns the exit status for main: 0, or 1 when the host went away first.
  int finish() {
    {
      std::unique_lock lock(s_->lock);
      s_->changed.wait(lock, [&] { return s_->stop || s_->closed; });
      if (!s_->stop) return 1;
    }
    phase_ = Phase::done;
    if (status("stopping", nullptr) != Result::ok) return 1;
    return status("stopped", nullptr) == Result::ok ? 0 : 1;
  }

  // Reports the status "failed" with a failure code the host keeps (source_io_denied,
  // source_io_failed, source_unavailable, configuration_invalid, source_handshake_rejected,
  // network_broker_unavailable, installation_storage_unavailable) and returns 1 for main.
  int fail(std::string_view code) {
    phase_ = Phase::done;
    if (!s_->session.empty()) status("failed", &code);
    return 1;
  }

 private:
  enum class Phase { handshake, starting, ready, stopping, done };

  // What the reader thread shares with the author's thread.
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::mutex write_lock;  // one frame at a time on standard output
    std::string init;
    std::string session;  // as JSON text; set before the reader can see a ping
    bool started = false, stop = false, closed = false, idle = false;
    unsigned long long receipts = 0;
    std::string disposition, detail;
  };

  static bool write_all(Shared& s, std::string_view bytes) {
    std::lock_guard guard(s.write_lock);
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Handles one host frame; false when it is not a host message.
  static bool host_message(Shared& s, std::string_view frame) {
    const auto message = Json::parse(frame);
    const auto type_json = message ? (*message)["type"] : std::nullopt;
    const auto type = type_json ? type_json->string() : std::nullopt;
    if (!type) return false;
    if (*type == "host.ping") {
      const auto nonce = (*message)["nonce"];
      if (!nonce || !nonce->is_string()) return false;
      std::string session;
      {
        std::lock_guard guard(s.lock);
        session = s.session;
      }
      std::string pong = "{\"type\":\"connector.pong\",\"sessionId\":" + session +
                         ",\"occurredAt\":\"" + detail::now() + "\",\"nonce\":";
      pong += nonce->text();
      pong += '}';
      if (pong.size() > kMaxFrame) return false;
      pong += '\n';
      return write_all(s, pong);
    }
    std::lock_guard guard(s.lock);
    if (*type == "host.initialize" && s.init.empty()) {
      s.init = std::string(frame);
    } else if (*type == "host.start") {
      s.started = true;
    } else if (*type == "host.stop") {
      s.stop = true;
    } else if (*type == "host.observation.receipt") {
      const auto d = (*message)["disposition"];
      const auto t = (*message)["detail"];
      s.disposition = d ? d->string().value_or("") : "";
      s.detail = t ? t->string().value_or("") : "";
      ++s.receipts;
    }
    // The caller's thread hears of it once everything already here is handled (reader_main).
    return true;
  }

  // Whether standard input has nothing to read at this moment (or has ended).
  static bool input_quiet() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int n;
    do {
      n = ::poll(&input, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
  }

  // Reads the host's frames while standard input is open. Pings are answered here, so they are
  // answered while the connector's own code is busy.
  static void reader_main(std::shared_ptr<Shared> s) {
    std::string buffer;
    std::size_t scanned = 0;
    char chunk[8192];
    for (;;) {
      const std::size_t newline = buffer.find('\n', scanned);
      if (newline != std::string::npos) {
        if (newline > kMaxFrame || !host_message(*s, std::string_view(buffer).substr(0, newline))) {
          std::fprintf(stderr,
                       "vorhal connector kit: the host sent a frame that is not a "
                       "message within 64 KiB\n");
          break;
        }
        buffer.erase(0, newline + 1);
        scanned = 0;
        continue;
      }
      scanned = buffer.size();
      if (buffer.size() > kMaxFrame) {
        std::fprintf(stderr, "vorhal connector kit: a host frame passes the 64 KiB limit\n");
        break;
      }
      // Before waiting for more: the caller's thread learns of every frame handled, in one
      // wake-up, and that the reader is idle (every frame the host has sent so far is handled,
      // none is half read, nothing more is waiting in the pipe), so that a publish that waits
      // for its receipt wakes once and returns at once.
      {
        const bool quiet = buffer.empty() && input_quiet();
        std::lock_guard guard(s->lock);
        if (quiet) s->idle = true;
        s->changed.notify_all();
      }
      ssize_t n;
      do {
        n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) break;
      {
        std::lock_guard guard(s->lock);
        s->idle = false;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::lock_guard guard(s->lock);
    s->closed = true;
    s->changed.notify_all();
  }

  bool fail_with(const char* why) {
    error_ = why;
    return false;
  }
  Result error_with(const char* why) {
    error_ = why;
    return Result::error;
  }

  std::string begin(const char* type) const {
    std::string frame = "{\"type\":\"";
    frame += type;
    frame += "\",\"sessionId\":";
    frame += s_->session;
    return frame;
  }

  static void member(std::string& frame, const char* key, std::string_view value) {
    frame += ",\"";
    frame += key;
    frame += "\":";
    detail::write_string(frame, value);
  }

  // Closes the message and writes it with its line feed; a frame past the limit is not written.
  Result send(std::string& frame) {
    frame += '}';
    if (frame.size() > kMaxFrame) return error_with("the frame would pass the 64 KiB limit");
    last_frame_length_ = frame.size();
    frame += '\n';
    if (!write_all(*s_, frame)) return error_with("standard output is closed");
    return Result::ok;
  }

  Result status(const char* value, const std::string_view* detail_text) {
    std::string frame = begin("connector.status");
    member(frame, "status", value);
    if (detail_text) member(frame, "detail", *detail_text);
    member(frame, "occurredAt", detail::now());
    return send(frame);
  }

  // Before anything is written in the ready state, and after each receipt: every frame the host
  // has sent so far is read, so a "host.stop" that came with the last receipt is seen before the
  // connector writes again.
  Result settle() {
    std::unique_lock lock(s_->lock);
    s_->changed.wait(lock, [&] { return s_->stop || s_->closed || s_->idle; });
    if (s_->stop) return Result::stop;
    if (s_->closed) return error_with("the host closed standard input");
    return Result::ok;
  }

  Result ready_write() {
    if (phase_ == Phase::stopping) return Result::stop;
    if (phase_ != Phase::ready) return error_with("the connector is not ready");
    const Result r = settle();
    if (r == Result::stop) phase_ = Phase::stopping;
    return r;
  }

  Result publish_text(std::string_view event_id, std::string_view protocol_type,
                      std::string_view source_id, std::string_view payload) {
    std::optional<Json> protocol;
    for (const Json& p : protocols_.elements()) {
      const auto type = p["type"];
      if (type && type->string() == protocol_type) protocol = p;
    }
    if (!protocol) return error_with("the host announced no such protocol");
    const std::string time = detail::now();
    std::string frame = begin("connector.observation");
    frame += ",\"observation\":{\"sourceEventId\":";
    detail::write_string(frame, event_id);
    frame += ",\"protocol\":";
    frame += protocol->text();
    member(frame, "sourceId", source_id);
    member(frame, "occurredAt", time);
    member(frame, "observedAt", time);
    frame += ",\"payload\":";
    frame += payload;
    frame += '}';
    if (frame.size() + 1 > kMaxFrame) return error_with("the frame would pass the 64 KiB limit");
    Result r = ready_write();
    if (r != Result::ok) return r;
    unsigned long long before;
    {
      std::lock_guard guard(s_->lock);
      before = s_->receipts;
    }
    if (send(frame) != Result::ok) return Result::error;
    {
      std::unique_lock lock(s_->lock);
      s_->changed.wait(lock, [&] { return s_->receipts != before || s_->closed || s_->stop; });
      disposition_ = s_->disposition;
      detail_ = s_->detail;
    }
    r = settle();
    if (r == Result::stop) phase_ = Phase::stopping;
    return r;
  }

  std::shared_ptr<Shared> s_;
  Json protocols_, configuration_, brokers_;
  Phase phase_ = Phase::handshake;
  std::string disposition_, detail_, error_;
  std::size_t last_frame_length_ = 0;
};

}  // namespace vorhal::kit

#endif  // VORHAL_CONNECTOR_HPP
