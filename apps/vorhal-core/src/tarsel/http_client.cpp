// The only translation unit that includes Beast: it compiles slowly, so everything else talks to
// the client through http_client.h.
#include "tarsel/http_client.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <optional>
#include <vector>

namespace vorhal::tarsel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The read buffer only ever holds a reply head and the part of the body not yet handed to the
// parser, so a modest cap keeps it from growing with what the service sends.
constexpr std::size_t kReadBufferLimit = 64 * 1024;

using Result = expected<HttpResponse, HttpError>;

std::optional<std::vector<tcp::endpoint>> loopback_endpoints(const HttpOrigin& origin) {
  const auto v4 = asio::ip::make_address_v4("127.0.0.1");
  const auto v6 = asio::ip::address_v6::loopback();
  // "localhost" is never looked up: it names the loopback interface whatever a resolver says.
  if (origin.host == "localhost") {
    return std::vector<tcp::endpoint>{{v4, origin.port}, {v6, origin.port}};
  }
  if (origin.host == "127.0.0.1") return std::vector<tcp::endpoint>{{v4, origin.port}};
  if (origin.host == "[::1]") return std::vector<tcp::endpoint>{{v6, origin.port}};
  return std::nullopt;
}

}  // namespace

struct HttpClient::Impl {
  Impl(asio::any_io_executor executor, std::string host, std::vector<tcp::endpoint> targets,
       HttpClientOptions client_options)
      : strand(asio::make_strand(executor)),
        host_field(std::move(host)),
        endpoints(std::move(targets)),
        options(client_options) {}

  asio::strand<asio::any_io_executor> strand;
  std::string host_field;
  std::vector<tcp::endpoint> endpoints;
  HttpClientOptions options;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer{kReadBufferLimit};
  // Counted on the strand, read from outside it by connections_opened().
  std::atomic<std::uint64_t> connections{0};

  // Closes the connection; the next request opens a new one.
  void drop() {
    if (stream) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->close();
      stream.reset();
    }
    buffer.consume(buffer.size());
  }

  // A kept-alive connection is reused only while the service has neither closed it nor sent
  // anything unasked; checking before the request (instead of retrying after it) means a request
  // is never sent twice.
  bool still_usable() {
    if (!stream || !stream->socket().is_open()) return false;
    char byte = 0;
    const ssize_t n = ::recv(stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Runs on the strand: Beast's stream runs its deadline timer on the stream's executor, and the
  // timer and the operations must never run at the same time on the runtime's worker threads.
  asio::awaitable<Result> exchange(http::request<http::string_body> request) {
    request.set(http::field::host, host_field);
    if (stream && !still_usable()) drop();
    const bool fresh = !stream;
    if (fresh) stream.emplace(strand);
    // One deadline for the whole exchange: connect, write, head and body.
    stream->expires_after(options.timeout);
    if (fresh) {
      auto [connect_error, endpoint] = co_await stream->async_connect(endpoints, kTuple);
      if (connect_error) {
        drop();
        co_return unexpected(HttpError::kNoResponse);
      }
      ++connections;
      beast::error_code ignored;
      stream->socket().set_option(tcp::no_delay(true), ignored);
    }
    auto [write_error, written] = co_await http::async_write(*stream, request, kTuple);
    if (write_error) {
      drop();
      co_return unexpected(HttpError::kNoResponse);
    }
    for (;;) {
      http::response_parser<http::string_body> parser;
      parser.body_limit(options.maximum_body_bytes);
      auto [head_error, head_bytes] =
          co_await http::async_read_header(*stream, buffer, parser, kTuple);
      if (head_error == http::error::body_limit) {
        // The head announced a body beyond the cap; it is not read.
        drop();
        co_return unexpected(HttpError::kUnreadableBody);
      }
      if (head_error) {
        drop();
        co_return unexpected(HttpError::kNoResponse);
      }
      const unsigned status = parser.get().result_int();
      // Interim answers (100 Continue and the like) precede the real one.
      if (status >= 100 && status < 200 && status != 101) continue;
      if (!parser.is_done()) {
        auto [body_error, body_bytes] = co_await http::async_read(*stream, buffer, parser, kTuple);
        if (body_error) {
          drop();
          co_return unexpected(HttpError::kUnreadableBody);
        }
      }
      HttpResponse response{status, std::move(parser.get().body())};
      if (!parser.keep_alive() || buffer.size() != 0) {
        drop();
      } else {
        stream->expires_never();
      }
      co_return response;
    }
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    asio::any_io_executor executor, HttpOrigin origin, HttpClientOptions options) {
  auto endpoints = loopback_endpoints(origin);
  if (!endpoints) return unexpected(std::string("not a loopback host"));
  auto impl = std::make_unique<Impl>(executor, origin.host, std::move(*endpoints), options);
  if (origin.port != 80) impl->host_field.append(":").append(std::to_string(origin.port));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

asio::awaitable<expected<HttpResponse, HttpError>> HttpClient::get(std::string target) {
  http::request<http::string_body> request{http::verb::get, target, 11};
  co_return co_await asio::co_spawn(impl_->strand, impl_->exchange(std::move(request)),
                                    asio::use_awaitable);
}

asio::awaitable<expected<HttpResponse, HttpError>> HttpClient::post_json(std::string target,
                                                                         std::string body) {
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  co_return co_await asio::co_spawn(impl_->strand, impl_->exchange(std::move(request)),
                                    asio::use_awaitable);
}

std::uint64_t HttpClient::connections_opened() const {
  return impl_->connections.load();
}

}  // namespace vorhal::tarsel
