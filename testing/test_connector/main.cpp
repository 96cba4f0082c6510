// A protocol test connector whose whole behaviour comes from the configuration object the host
// sends in "host.initialize". One binary plays every scenario the supervisor tests need.
//
// configuration.script is an array of steps run in order; each step is an object with an "op".
// Without a script the connector is well behaved: hello, "starting", "ready", the sources from
// configuration.sources, configuration.observationCount observations (default 1) each awaiting
// its receipt, then it waits for "host.stop" and answers "stopping", "stopped" and exit 0. See
// run_step for every op and its members.
//
// Exit codes of its own: 3 an unexpected host message, 4 standard input ended, 5 a bad script.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace json = boost::json;

constexpr int kUnexpectedMessage = 3;
constexpr int kInputEnded = 4;
constexpr int kBadScript = 5;

[[noreturn]] void bad_script(const std::string& why) {
  std::fprintf(stderr, "test_connector: %s\n", why.c_str());
  std::exit(kBadScript);
}

// Line reader over a descriptor; blocking.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      const auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(kInputEnded);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

struct Connector {
  LineReader input{0};
  std::deque<json::object> pending;  // host messages read ahead by a streaming step
  json::object initialize;
  json::object configuration;
  std::string session_id;
  json::object last;  // the last host message a step read
  std::string output;
  bool buffered = false;
  std::uint64_t next_event = 1;

  void send_raw(std::string_view bytes) {
    output.append(bytes);
    if (!buffered || output.size() >= 65536) flush();
  }
  void flush() {
    write_all(1, output.data(), output.size());
    output.clear();
  }
  void send(json::object message, const json::object& step) {
    // Every connector message carries the session id unless the step replaces it.
    if (const auto* sid = step.if_contains("sessionId")) {
      message["sessionId"] = *sid;
    } else if (!message.contains("sessionId")) {
      message["sessionId"] = session_id;
    }
    send_raw(json::serialize(message) + "\n");
  }

  json::object read_message() {
    if (!pending.empty()) {
      json::object message = std::move(pending.front());
      pending.pop_front();
      return message;
    }
    auto line = input.next();
    if (!line) std::exit(kInputEnded);
    json::value value = json::parse(*line);
    if (!value.is_object()) std::exit(kUnexpectedMessage);
    return std::move(value.as_object());
  }

  void pong(const json::object& ping, const json::object& step) {
    json::object message;
    message["type"] = "connector.pong";
    message["occurredAt"] = "2026-01-01T00:00:00Z";
    message["nonce"] = ping.contains("nonce") ? ping.at("nonce") : json::value("");
    if (const auto* nonce = step.if_contains("nonce")) message["nonce"] = *nonce;
    send(std::move(message), step);
  }

  // Reads host messages, answering pings, until one of type `type` arrives (kept in `last`).
  void read_until(std::string_view type) {
    for (;;) {
      last = read_message();
      const auto t = json::value_to<std::string>(last.at("type"));
      if (t == type) return;
      if (t == "host.ping") {
        if (buffered) flush();
        pong(last, {});
      }
    }
  }

  json::object observation(const json::object& step) {
    json::object message;
    message["type"] = "connector.observation";
    json::object obs;
    if (const auto* id = step.if_contains("sourceEventId")) {
      obs["sourceEventId"] = *id;
    } else {
      const std::string prefix =
          step.contains("prefix") ? json::value_to<std::string>(step.at("prefix")) : "event-";
      obs["sourceEventId"] = prefix + std::to_string(next_event++);
    }
    const json::value* protocol = step.if_contains("protocol");
    if (protocol && protocol->is_object()) {
      obs["protocol"] = *protocol;
    } else {
      const auto& declared = initialize.at("observationProtocols").as_array();
      const std::size_t index = protocol ? static_cast<std::size_t>(protocol->to_number<int>()) : 0;
      if (index >= declared.size()) bad_script("no declared protocol at that index");
      obs["protocol"] = declared[index];
    }
    obs["sourceId"] = step.contains("sourceId") ? step.at("sourceId") : default_source_id();
    obs["occurredAt"] = "2026-01-01T00:00:00Z";
    obs["observedAt"] = "2026-01-01T00:00:01Z";
    obs["payload"] = step.contains("payload") ? step.at("payload") : json::object();
    // "omit": members to leave out, for an observation that breaks the message's shape.
    if (const auto* omit = step.if_contains("omit")) {
      for (const auto& name : omit->as_array()) obs.erase(name.as_string());
    }
    // clockMember: a payload member holding the monotonic clock in nanoseconds, a counter that
    // differs from run to run (replay tests).
    if (const auto* member = step.if_contains("clockMember")) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      obs["payload"].as_object()[json::value_to<std::string>(*member)] =
          static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    message["observation"] = std::move(obs);
    return message;
  }

  json::value default_source_id() const {
    if (const auto* id = configuration.if_contains("observationSourceId")) return *id;
    if (const auto* sources = configuration.if_contains("sources")) {
      if (sources->is_array() && !sources->as_array().empty()) {
        return sources->as_array()[0].as_object().at("sourceId");
      }
    }
    return "source-1";
  }

  // Sends `count` observations; receipts are read in step ("lockstep"), by a second thread while
  // sending ("stream"), or never ("never"). A "host.stop" ends the sending early.
  void observations(const json::object& step) {
    const std::uint64_t count = step.at("count").to_number<std::uint64_t>();
    const std::string mode =
        step.contains("receipts") ? json::value_to<std::string>(step.at("receipts")) : "lockstep";
    if (mode == "never") {
      for (std::uint64_t i = 0; i < count; ++i) send(observation(step), step);
      return;
    }
    if (mode == "lockstep") {
      for (std::uint64_t i = 0; i < count; ++i) {
        send(observation(step), step);
        if (!await_receipt()) return;
      }
      return;
    }
    if (mode != "stream") bad_script("unknown receipts mode");
    // pauseAfter/pauseMs: the reader stops reading for a while after that many receipts, so the
    // host's receipts fill the pipe.
    const std::uint64_t pause_after =
        step.contains("pauseAfter") ? step.at("pauseAfter").to_number<std::uint64_t>() : count;
    const std::uint64_t pause_ms =
        step.contains("pauseMs") ? step.at("pauseMs").to_number<std::uint64_t>() : 0;
    std::uint64_t receipts = 0;
    std::thread reader([&] {
      while (receipts < count) {
        if (receipts == pause_after) ::usleep(static_cast<useconds_t>(pause_ms * 1000));
        auto message = read_message();
        if (message.at("type") == "host.observation.receipt") {
          ++receipts;
          continue;
        }
        if (message.at("type") == "host.stop") {
          pending.push_back(std::move(message));
          return;
        }
      }
    });
    buffered = true;
    for (std::uint64_t i = 0; i < count; ++i) send(observation(step), step);
    flush();
    buffered = false;
    reader.join();
  }

  // True when a receipt came; false when the host asked to stop instead (kept for later steps).
  bool await_receipt() {
    for (;;) {
      json::object message = read_message();
      const auto& type = message.at("type");
      if (type == "host.observation.receipt") {
        last = std::move(message);
        return true;
      }
      if (type == "host.ping") {
        pong(message, {});
      } else if (type == "host.stop") {
        pending.push_back(std::move(message));
        return false;
      }
      // Anything else ("host.start" after the hello) needs no answer.
    }
  }

  void health(std::string status) {
    json::object message;
    message["type"] = "connector.health";
    message["status"] = std::move(status);
    message["occurredAt"] = "2026-01-01T00:00:00Z";
    send(std::move(message), {});
  }

  std::uint64_t read_counter(const std::string& file) {
    std::ifstream in(file);
    std::uint64_t value = 0;
    in >> value;
    return value;
  }

  void run_steps(const json::array& steps) {
    for (const auto& step : steps) {
      if (!step.is_object()) bad_script("a step is not an object");
      run_step(step.as_object());
    }
  }

  void run_step(const json::object& step) {
    const std::string op = json::value_to<std::string>(step.at("op"));
    if (op == "hello") {
      json::object message;
      message["type"] = "connector.hello";
      message["protocolVersion"] =
          step.contains("protocolVersion") ? step.at("protocolVersion") : json::value(1);
      json::object identity = initialize.at("expectedIdentity").as_object();
      if (const auto* changes = step.if_contains("identity")) {
        for (const auto& [key, value] : changes->as_object()) identity[key] = value;
      }
      message["identity"] = std::move(identity);
      send(std::move(message), step);
    } else if (op == "status") {
      json::object message;
      message["type"] = "connector.status";
      message["status"] = step.at("status");
      if (const auto* detail = step.if_contains("detail")) message["detail"] = *detail;
      message["occurredAt"] = "2026-01-01T00:00:00Z";
      send(std::move(message), step);
    } else if (op == "health") {
      json::object message;
      message["type"] = "connector.health";
      message["status"] = step.contains("status") ? step.at("status") : json::value("healthy");
      if (const auto* summary = step.if_contains("summary")) message["summary"] = *summary;
      message["occurredAt"] = "2026-01-01T00:00:00Z";
      send(std::move(message), step);
    } else if (op == "sources") {
      json::object message;
      message["type"] = "connector.sources";
      message["revision"] = step.contains("revision") ? step.at("revision") : json::value(1);
      message["observedAt"] = "2026-01-01T00:00:00Z";
      json::array sources;
      if (const auto* given = step.if_contains("sources")) {
        sources = given->as_array();
      } else if (const auto* count = step.if_contains("count")) {
        for (std::uint64_t i = 0; i < count->to_number<std::uint64_t>(); ++i) {
          sources.push_back(json::object{{"sourceId", "source-" + std::to_string(i + 1)},
                                         {"sourceType", step.at("sourceType")},
                                         {"displayName", "Source " + std::to_string(i + 1)}});
        }
      } else if (const auto* configured = configuration.if_contains("sources")) {
        sources = configured->as_array();
      }
      message["sources"] = std::move(sources);
      send(std::move(message), step);
    } else if (op == "observation") {
      send(observation(step), step);
      if (step.contains("awaitReceipt") && step.at("awaitReceipt").as_bool()) await_receipt();
    } else if (op == "observations") {
      observations(step);
    } else if (op == "read") {
      last = read_message();
      if (const auto* type = step.if_contains("expect")) {
        if (last.at("type") != *type) std::exit(kUnexpectedMessage);
      }
    } else if (op == "readUntil") {
      read_until(json::value_to<std::string>(step.at("type")));
    } else if (op == "pong") {
      pong(last, step);
    } else if (op == "sleep") {
      ::usleep(static_cast<useconds_t>(step.at("ms").to_number<std::uint64_t>() * 1000));
    } else if (op == "allocate") {
      // Touches `mib` MiB so that they count as resident, and keeps them (memory limit tests).
      const std::size_t bytes = step.at("mib").to_number<std::size_t>() << 20;
      auto* block = static_cast<volatile char*>(std::malloc(bytes));
      if (!block) bad_script("allocation failed");
      for (std::size_t i = 0; i < bytes; i += 4096) block[i] = 1;
    } else if (op == "exit") {
      flush();
      std::_Exit(step.contains("code") ? step.at("code").to_number<int>() : 0);
    } else if (op == "signal") {
      flush();
      // With its default action: a sanitizer build would otherwise catch SIGSEGV and exit 1.
      const int sig = step.at("signal").to_number<int>();
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    } else if (op == "stderr") {
      const std::string text = json::value_to<std::string>(step.at("text")) + "\n";
      write_all(2, text.data(), text.size());
    } else if (op == "raw") {
      std::string text = json::value_to<std::string>(step.at("text"));
      if (!step.contains("newline") || step.at("newline").as_bool()) text.push_back('\n');
      send_raw(text);
    } else if (op == "flood") {
      // bytes < 0: forever (until the host goes away and the write fails).
      const std::int64_t bytes = step.at("bytes").to_number<std::int64_t>();
      const std::string chunk(65536, 'x');
      for (std::int64_t sent = 0; bytes < 0 || sent < bytes;) {
        const std::size_t n = bytes < 0
                                  ? chunk.size()
                                  : static_cast<std::size_t>(std::min<std::int64_t>(
                                        bytes - sent, static_cast<std::int64_t>(chunk.size())));
        write_all(1, chunk.data(), n);
        sent += static_cast<std::int64_t>(n);
      }
      if (step.contains("newline") && step.at("newline").as_bool()) write_all(1, "\n", 1);
    } else if (op == "repeat") {
      const std::int64_t times = step.at("times").to_number<std::int64_t>();
      for (std::int64_t i = 0; times < 0 || i < times; ++i) run_steps(step.at("steps").as_array());
    } else if (op == "hold") {
      // Later messages collect in the output buffer until "release".
      buffered = true;
    } else if (op == "release") {
      // Writes what was held except its last `keep` bytes, which stay held until the next
      // message or "release" (so the host may see a frame cut in two).
      const std::size_t keep =
          std::min(output.size(), step.contains("keep") ? step.at("keep").to_number<std::size_t>()
                                                        : std::size_t{0});
      write_all(1, output.data(), output.size() - keep);
      output.erase(0, output.size() - keep);
      buffered = false;
    } else if (op == "closeStdin") {
      ::close(0);
    } else if (op == "closeStdout") {
      flush();
      ::close(1);
    } else if (op == "bumpCounter") {
      const std::string file = json::value_to<std::string>(step.at("file"));
      const std::uint64_t value = read_counter(file) + 1;
      std::ofstream(file, std::ios::trunc) << value;
    } else if (op == "ifCounter") {
      const std::uint64_t value = read_counter(json::value_to<std::string>(step.at("file")));
      if (value == step.at("equals").to_number<std::uint64_t>()) {
        run_steps(step.at("then").as_array());
      } else if (const auto* otherwise = step.if_contains("else")) {
        run_steps(otherwise->as_array());
      }
    } else if (op == "writeFd") {
      const std::string text = json::value_to<std::string>(step.at("text"));
      write_all(step.at("fd").to_number<int>(), text.data(), text.size());
    } else if (op == "shutdownFd") {
      ::shutdown(step.at("fd").to_number<int>(), SHUT_WR);
    } else if (op == "reportFd") {
      // Reads `bytes` bytes, or up to end of stream when absent, and reports them as a health
      // status "fd:<text>" (or "eof:<text>" when end of stream came first).
      const int fd = step.at("fd").to_number<int>();
      const std::uint64_t wanted =
          step.contains("bytes") ? step.at("bytes").to_number<std::uint64_t>() : UINT64_MAX;
      std::string text;
      bool eof = false;
      while (text.size() < wanted) {
        char c[4096];
        const ssize_t n = ::read(fd, c, std::min<std::uint64_t>(sizeof c, wanted - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          eof = true;
          break;
        }
        text.append(c, static_cast<std::size_t>(n));
      }
      health((eof ? "eof:" : "fd:") + text);
    } else if (op == "save") {
      // Appends the initialize message ("what": "initialize") or the last host message a step
      // read to a file in the working directory, one JSON line each.
      const bool init = step.contains("what") && step.at("what") == "initialize";
      std::ofstream(json::value_to<std::string>(step.at("file")), std::ios::app)
          << json::serialize(init ? initialize : last) << "\n";
    } else if (op == "reportFds") {
      std::string open;
      for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) open += (open.empty() ? "" : ",") + std::to_string(fd);
      }
      health("fds:" + open);
    } else if (op == "reportEnv") {
      std::size_t count = 0;
      for (char** e = environ; e && *e; ++e) ++count;
      char cwd[4096] = {};
      if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
      health("env:" + std::to_string(count) + ";cwd:" + cwd);
    } else {
      bad_script("unknown op " + op);
    }
  }

  json::value observation_count() const {
    if (const auto* count = configuration.if_contains("observationCount")) return *count;
    return 1;
  }

  json::array well_behaved() const {
    return json::array{
        json::object{{"op", "hello"}},
        json::object{{"op", "status"}, {"status", "starting"}},
        json::object{{"op", "status"}, {"status", "ready"}},
        json::object{{"op", "sources"}},
        json::object{{"op", "observations"}, {"count", observation_count()}},
        json::object{{"op", "readUntil"}, {"type", "host.stop"}},
        json::object{{"op", "status"}, {"status", "stopping"}},
        json::object{{"op", "status"}, {"status", "stopped"}},
        json::object{{"op", "exit"}, {"code", 0}},
    };
  }
};

}  // namespace

int main() {
  Connector c;
  try {
    auto first = c.input.next();
    if (!first) return kInputEnded;
    json::value init = json::parse(*first);
    if (!init.is_object() || init.as_object().at("type") != "host.initialize") {
      return kUnexpectedMessage;
    }
    c.initialize = std::move(init.as_object());
    c.session_id = json::value_to<std::string>(c.initialize.at("sessionId"));
    c.configuration = c.initialize.at("configuration").as_object();
    if (const auto* script = c.configuration.if_contains("script")) {
      c.run_steps(script->as_array());
    } else {
      c.run_steps(c.well_behaved());
    }
    c.flush();
  } catch (const std::exception& e) {
    bad_script(e.what());
  }
  return 0;
}
