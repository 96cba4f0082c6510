/*
 * Serves HTTP with coroutines on a single io_context, run by one background thread. accept_loop()
 * starts a serve() coroutine for each connection; exchange_requests() then reads one request at a
 * time, records it, takes the next programmed reply and acts out its mode. The test's thread
 * programs replies and reads results through the public methods, which share State with the server
 * thread under a mutex or through atomics.
 */
#include "tarsel_double.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace vorhal::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Errors come back as the first tuple element instead of being thrown, so a client that hangs up
// is an ordinary way for a coroutine to end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPieceBytes = 64 * 1024;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Builds the head by hand for replies whose body is sent separately or falls short of its
// announced length. Each extra field must bring its own CRLF, because the last one appended here
// is the blank line that ends the head.
std::string status_line_and_head(unsigned status, std::string_view extra_fields) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Programmed\r\nContent-Type: application/json\r\n" + std::string(extra_fields) + "\r\n";
}

}  // namespace

// The mutex guards the queues, defaults, recording flag, request list and request count, which
// both threads use. `io` is declared before the acceptor, so it is destroyed after it.
struct TarselDouble::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::map<Exchange, std::deque<DoubleReply>> queues;
  std::map<Exchange, DoubleReply> defaults{{Exchange::contracts, {500, "", {}, 0}},
                                           {Exchange::observations, {500, "", {}, 0}}};
  bool recording = true;
  std::vector<RecordedRequest> requests;
  std::uint64_t request_count = 0;
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> closed{0};

  // The query is cut off before the suffix is compared, so "/base/connector-nevik/contracts?x=1"
  // matches contracts. A queued reply is used up by one request, while the default is copied and
  // stays in place. An empty result makes the caller answer 404.
  std::optional<DoubleReply> next_reply(std::string_view target) {
    const auto path = target.substr(0, target.find('?'));
    Exchange exchange;
    if (ends_with(path, "/connector-nevik/contracts")) {
      exchange = Exchange::contracts;
    } else if (ends_with(path, "/connector-nevik/observations")) {
      exchange = Exchange::observations;
    } else {
      return std::nullopt;
    }
    std::lock_guard lock(mutex);
    auto& queue = queues[exchange];
    if (queue.empty()) return defaults[exchange];
    DoubleReply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }

  void record(const http::request<http::string_body>& request, std::uint64_t connection) {
    std::lock_guard lock(mutex);
    // Counting comes before the recording check, so request_count() keeps rising while recording
    // is off.
    ++request_count;
    if (!recording) return;
    RecordedRequest out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    for (const auto& field : request.base()) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = request.body();
    out.connection = connection;
    requests.push_back(std::move(out));
  }

  // The timer's expiry is never reached and nothing cancels it, so the coroutine stays suspended
  // with its socket open. serve() therefore does not get to count such a connection as closed.
  asio::awaitable<void> stay_silent() {
    asio::steady_timer forever(io, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kTuple);
  }

  // Writes `total` bytes of body in pieces, optionally chunk-framed; stops when the client goes.
  asio::awaitable<bool> write_huge_body(tcp::socket& socket, std::uint64_t total, bool chunked) {
    const std::string piece(kPieceBytes, ' ');
    char size_line[32];
    for (std::uint64_t sent = 0; sent < total;) {
      // A total of 150000 bytes goes out as pieces of 65536, 65536 and 18928 bytes; in chunked
      // mode their size lines are "10000", "10000" and "49f0" in hexadecimal.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, total - sent));
      std::string framed;
      if (chunked) {
        const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        framed.assign(size_line, static_cast<std::size_t>(len));
      }
      framed.append(piece, 0, n);
      if (chunked) framed += "\r\n";
      auto [error, written] = co_await asio::async_write(socket, asio::buffer(framed), kTuple);
      if (error) co_return false;
      sent += n;
    }
    // A chunk of size zero ends the body. With a total of 0 it is the only thing sent.
    if (chunked) {
      auto [error, written] =
          co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), kTuple);
      if (error) co_return false;
    }
    co_return true;
  }

  // Taking the socket by value lets this coroutine own it for the whole connection. The count
  // rises only after the close, so a test that sees it knows the socket has been closed.
  asio::awaitable<void> serve(tcp::socket socket, std::uint64_t connection) {
    co_await exchange_requests(socket, connection);
    beast::error_code ignored;
    socket.close(ignored);
    ++closed;
  }

  asio::awaitable<void> exchange_requests(tcp::socket& socket, std::uint64_t connection) {
    // The buffer outlives each request, because a read may already have taken in the start of the
    // next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, request, kTuple);
      if (read_error) co_return;
      // Recording happens before any reply is sent, so a client that has its answer can rely on
      // the request being listed.
      record(request, connection);
      const auto reply = next_reply(request.target());
      if (!reply) {
        http::response<http::string_body> missing{http::status::not_found, 11};
        // Sets Content-Length to 0, so the client knows the response is complete and can reuse the
        // connection.
        missing.prepare_payload();
        auto [error, written] = co_await http::async_write(socket, missing, kTuple);
        if (error) co_return;
        continue;
      }
      using Mode = DoubleReply::Mode;
      switch (reply->mode) {
        case Mode::never_answer:
        case Mode::head_then_stall:
          if (reply->mode == Mode::head_then_stall) {
            const std::string head = status_line_and_head(
                reply->status,
                "Content-Length: " + std::to_string(reply->body.size() + 1) + "\r\n");
            const std::string text = head + reply->body;
            co_await asio::async_write(socket, asio::buffer(text), kTuple);
          }
          co_await stay_silent();
          co_return;
        case Mode::close_without_reply: {
          beast::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          co_return;
        }
        case Mode::huge_body:
        case Mode::huge_chunked_body: {
          const bool chunked = reply->mode == Mode::huge_chunked_body;
          const std::string head = status_line_and_head(
              reply->status,
              chunked ? std::string("Transfer-Encoding: chunked\r\n")
                      : "Content-Length: " + std::to_string(reply->huge_body_bytes) + "\r\n");
          auto [error, written] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
          if (error) co_return;
          if (!co_await write_huge_body(socket, reply->huge_body_bytes, chunked)) co_return;
          continue;
        }
        case Mode::answer:
        case Mode::close_after_reply:
        case Mode::close_idle_after_reply: {
          http::response<http::string_body> response{static_cast<http::status>(reply->status), 11};
          response.set(http::field::content_type, "application/json");
          response.body() = reply->body;
          // Only close_after_reply announces the close. close_idle_after_reply leaves the client
          // believing the connection is reusable, until the shutdown below ends it.
          response.keep_alive(reply->mode != Mode::close_after_reply);
          response.prepare_payload();
          auto [error, written] = co_await http::async_write(socket, response, kTuple);
          if (error || reply->mode != Mode::answer) {
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
          }
          continue;
        }
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      // Sends small writes at once, without waiting to merge them with later ones.
      socket.set_option(tcp::no_delay(true));
      const std::uint64_t connection = ++connections;
      // Each connection has its own coroutine, so one that stays silent does not hold up the
      // others.
      asio::co_spawn(io, serve(std::move(socket), connection), asio::detached);
    }
  }
};

TarselDouble::TarselDouble() : state_(std::make_unique<State>()) {
  // Port 0 lets the system pick a free port, which port() reads back from the bound acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so a client can connect at once, even if the
  // thread is not running yet.
  state_->acceptor.listen();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

TarselDouble::~TarselDouble() {
  // stop() makes run() return although coroutines are still suspended. The join must follow before
  // State is destroyed, since the thread uses it until then.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t TarselDouble::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string TarselDouble::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void TarselDouble::enqueue(Exchange exchange, DoubleReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queues[exchange].push_back(std::move(reply));
}

void TarselDouble::set_default(Exchange exchange, DoubleReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->defaults[exchange] = std::move(reply);
}

void TarselDouble::set_recording(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->recording = on;
}

// Returns a copy made under the lock, so the test can inspect it while the server goes on
// recording.
std::vector<RecordedRequest> TarselDouble::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::uint64_t TarselDouble::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->request_count;
}

std::uint64_t TarselDouble::connections_accepted() const {
  return state_->connections.load();
}

std::uint64_t TarselDouble::connections_closed() const { return state_->closed.load(); }

// The result points into `request` and is valid only while that object lives unchanged. The casts
// to unsigned char are needed because tolower is undefined for other negative values.
const std::string* find_header(const RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (std::ranges::equal(key, name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &value;
    }
  }
  return nullptr;
}

}  // namespace vorhal::testing
