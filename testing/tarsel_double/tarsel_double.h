// A stand-in for the local Tarsel service: an HTTP/1.1 server on 127.0.0.1 (a free port) that
// answers the contracts and observation exchanges with programmed replies and records every
// request it receives. It runs on a thread of its own, so a test drives the client under test
// on its own runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorhal::testing {

enum class Exchange { contracts, observations };

struct DoubleReply {
  enum class Mode {
    answer,                  // status and body, connection kept open
    close_after_reply,       // status and body with "Connection: close", then close
    close_idle_after_reply,  // status and body announcing keep-alive, then close all the same
    never_answer,            // read the request, then keep the connection open and stay silent
    close_without_reply,     // read the request, then close the connection
    huge_body,               // a head announcing huge_body_bytes (Content-Length), then that body
    huge_chunked_body,       // huge_body_bytes of body in chunked encoding
    head_then_stall,         // a head announcing a body of body.size() + 1 bytes, then silence
  };
  unsigned status = 200;
  std::string body;
  Mode mode = Mode::answer;
  std::uint64_t huge_body_bytes = 0;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::uint64_t connection = 0;  // 1 for the first accepted connection, and so on
};

class TarselDouble {
 public:
  TarselDouble();
  ~TarselDouble();
  TarselDouble(const TarselDouble&) = delete;
  TarselDouble& operator=(const TarselDouble&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Replies are taken from the exchange's queue in order; when it is empty, the exchange's
  // default reply is used (500 with an empty body until set). Requests to any other path get
  // 404. An exchange is recognised by the end of the request path, so a base path may precede it.
  void enqueue(Exchange exchange, DoubleReply reply);
  void set_default(Exchange exchange, DoubleReply reply);

  // Benchmarks switch recording off so that memory does not grow with the request count.
  void set_recording(bool on);
  std::vector<RecordedRequest> requests() const;
  std::uint64_t request_count() const;
  std::uint64_t connections_accepted() const;
  // Connections the double has finished with (closed, or left by the client).
  std::uint64_t connections_closed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The value of the first header named `name` (ASCII case-insensitive), or nothing.
const std::string* find_header(const RecordedRequest& request, std::string_view name);

}  // namespace vorhal::testing
