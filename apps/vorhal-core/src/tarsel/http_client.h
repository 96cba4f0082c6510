// A small HTTP/1.1 client for the local Tarsel service: one origin, one kept-alive connection,
// one total deadline per request, bounded reply bodies.
//
// The HTTP library lives entirely in http_client.cpp; this header carries no HTTP types so that
// the rest of the harness compiles without it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/expected.h"

namespace vorhal::tarsel {

namespace asio = boost::asio;

// Total time for one request, from its start (connecting included) until the last byte of the
// reply body has been read.
inline constexpr std::chrono::milliseconds kRequestTimeout{12'000};
// Reply bodies larger than this are not read: Tarsel's answers are a few kilobytes, and a larger
// body must not grow the harness's memory.
inline constexpr std::uint64_t kMaximumReplyBodyBytes = 1024 * 1024;

struct HttpClientOptions {
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::uint64_t maximum_body_bytes = kMaximumReplyBodyBytes;
};

// Where requests go: the host as the URL standard serializes it ("127.0.0.1", "localhost",
// "[::1]") and the port.
struct HttpOrigin {
  std::string host;
  std::uint16_t port = 80;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
};

enum class HttpError {
  kNoResponse,      // no reply head arrived: refused, reset, closed, timed out, malformed head
  kUnreadableBody,  // a head arrived but its body could not be read completely within the limits
};

class HttpClient {
 public:
  // Nothing is connected here; the first request connects. Fails for a host that is not one of
  // the loopback spellings above.
  static expected<std::shared_ptr<HttpClient>, std::string> create(asio::any_io_executor executor,
                                                                   HttpOrigin origin,
                                                                   HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange each. `target` is the request target (an absolute path). Requests of one client
  // must not overlap: the caller awaits each before starting the next.
  asio::awaitable<expected<HttpResponse, HttpError>> get(std::string target);
  asio::awaitable<expected<HttpResponse, HttpError>> post_json(std::string target,
                                                               std::string body);

  // How many connections this client has opened so far (reuse shows as a count that stays put).
  std::uint64_t connections_opened() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorhal::tarsel
