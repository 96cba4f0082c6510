/*
 * Opens a TCP connection for each network target and relays bytes between it and a local socket
 * pair. create_broker connects, records the event and builds the pair, with one end kept in
 * host_end and the other in child_end for the connector. relay_until_aborted then runs two pumps
 * per broker until it is cancelled. The pumps hold only references to the sockets in Impl, so the
 * brokers must stay alive until the relay has returned.
 */
#include "supervisor/broker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "support/os_error.h"

namespace vorhal::supervisor {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Local = asio::local::stream_protocol;
// Delivers the error code as part of the awaited result instead of throwing, so a failed connect
// or a cancelled read is handled as an ordinary value.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kConnectFailed =
    "could not connect the exact reviewed network broker target";

asio::ip::address to_asio(const project::IpAddress& address) {
  if (address.family == project::IpAddress::Family::kIpv4) {
    asio::ip::address_v4::bytes_type bytes;
    // The count comes from the Asio type: 4 bytes here, 16 in the IPv6 case below.
    std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
    return asio::ip::address_v4(bytes);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

}  // namespace

// Owns the descriptors of one broker. The Asio sockets close themselves when destroyed, but
// child_end is a plain number and needs the destructor.
struct NetworkBroker::Impl {
  explicit Impl(const asio::any_io_executor& executor) : connection(executor), host_end(executor) {}
  ~Impl() { close_child_end(); }
  void close_child_end() {
    if (child_end >= 0) ::close(child_end);
    // Without the reset a second call could close an unrelated file that has since been given the
    // same number.
    child_end = -1;
  }
  void close_sockets() {
    boost::system::error_code ignored;
    connection.close(ignored);
    host_end.close(ignored);
  }

  NetworkBrokerDescriptor descriptor;
  tcp::socket connection;
  Local::socket host_end;
  int child_end = -1;
};

NetworkBroker::NetworkBroker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetworkBroker::NetworkBroker(NetworkBroker&&) noexcept = default;
NetworkBroker& NetworkBroker::operator=(NetworkBroker&&) noexcept = default;
NetworkBroker::~NetworkBroker() = default;

const NetworkBrokerDescriptor& NetworkBroker::descriptor() const {
  return impl_->descriptor;
}
int NetworkBroker::child_end() const {
  return impl_ ? impl_->child_end : -1;
}
void NetworkBroker::close_child_end() {
  if (impl_) impl_->close_child_end();
}

asio::awaitable<expected<NetworkBroker, ConnectorFailure>> create_broker(
    const project::NetworkTarget& target, std::size_t index, const RecordEvent& recordEvent) {
  auto impl = std::make_unique<NetworkBroker::Impl>(co_await asio::this_coro::executor);

  // Our own socket, so that it is close-on-exec from the start: a process started at the same
  // moment elsewhere must not inherit the connection.
  const tcp::endpoint endpoint(to_asio(target.address), target.port);
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return unexpected(ConnectorFailure::process_failure(std::string(kConnectFailed)));
  boost::system::error_code ec;
  impl->connection.assign(endpoint.protocol(), fd, ec);
  // A failed assign leaves the descriptor with this function. Once it succeeds, every early return
  // closes the connection by destroying impl.
  if (ec) {
    ::close(fd);
    co_return unexpected(ConnectorFailure::process_failure(std::string(kConnectFailed)));
  }
  auto [connect_error] = co_await impl->connection.async_connect(endpoint, kNoThrow);
  if (connect_error) {
    co_return unexpected(ConnectorFailure::process_failure(std::string(kConnectFailed)));
  }

  auto recorded = recordEvent("host.network.connected", std::nullopt);
  if (!recorded) co_return unexpected(ConnectorFailure::sink_rejection(recorded.error()));

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    co_return unexpected(ConnectorFailure::process_failure(
        "could not create exact network broker: " + last_os_error_text()));
  }
  // Impl takes this end at once, so the failure paths below have only pair[0] to close by hand.
  impl->child_end = pair[1];
  // Only the host's end becomes non-blocking. The flag belongs to each end separately, so the
  // connector still inherits a blocking socket.
  const int flags = ::fcntl(pair[0], F_GETFL);
  if (flags < 0 || ::fcntl(pair[0], F_SETFL, flags | O_NONBLOCK) < 0) {
    // The text is taken before close, which may overwrite errno.
    std::string text = last_os_error_text();
    ::close(pair[0]);
    co_return unexpected(
        ConnectorFailure::process_failure("could not prepare exact network broker: " + text));
  }
  impl->host_end.assign(Local(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    co_return unexpected(ConnectorFailure::process_failure(
        "could not prepare exact network broker: " + os_error_text(ec.value())));
  }

  impl->descriptor.resource = target.resource;
  // Index 0 gives 64 and index 2 gives 66. This is the number in the connector; child_end keeps
  // its own number here.
  impl->descriptor.fileDescriptor = kFirstBrokerDescriptor + static_cast<int>(index);
  co_return NetworkBroker(std::move(impl));
}

namespace {

// Copies one direction until end of stream (then shuts down the other side's writing half) or an
// error (then closes both sides, which also ends the opposite direction).
template <class From, class To>
asio::awaitable<void> pump_direction(From& from, To& to, tcp::socket& connection,
                                     Local::socket& host_end) {
  // Cancellation from the teardown shows up as operation_aborted on the pending operation; the
  // coroutine then finishes normally instead of throwing at its next suspension.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::array<char, kRelayBufferSize> buffer;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    // End of stream closes one direction only: the other side may still be sending its answer, so
    // both sockets stay open.
    if (read_error == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return;
    }
    if (!read_error) {
      // Sends all n bytes before the next read, so a slow receiver holds its sender back instead
      // of making the buffer grow.
      auto [write_error, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), kNoThrow);
      (void)written;
      if (!write_error) continue;
    }
    boost::system::error_code ignored;
    connection.close(ignored);
    host_end.close(ignored);
    co_return;
  }
}

asio::awaitable<void> relay_one(tcp::socket& connection, Local::socket& host_end) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  // Waits for both pumps. They report errors by returning normally, so one reaching its end does
  // not cancel the other.
  co_await (pump_direction(connection, host_end, connection, host_end) &&
            pump_direction(host_end, connection, connection, host_end));
  boost::system::error_code ignored;
  connection.close(ignored);
  host_end.close(ignored);
  // A finished relay waits here for the teardown, so that one broker ending early does not end
  // the others.
  auto state = co_await asio::this_coro::cancellation_state;
  // A cancellation that came during the pumping is already spent and would not wake a timer
  // started afterwards, so it must be checked before the wait.
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer idle(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  co_await idle.async_wait(kNoThrow);
}

}  // namespace

asio::awaitable<void> relay_until_aborted(std::span<NetworkBroker> brokers) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  // With nothing to relay it still has to wait for cancellation, since returning means that the
  // teardown has begun.
  if (brokers.empty()) {
    asio::steady_timer idle(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    co_await idle.async_wait(kNoThrow);
    co_return;
  }
  auto& first = *brokers.front().impl_;
  if (brokers.size() == 1) {
    co_await relay_one(first.connection, first.host_end);
  } else {
    // Recursion runs the brokers side by side: three of them nest as first && (second && third),
    // and the last takes the branch above.
    co_await (relay_one(first.connection, first.host_end) &&
              relay_until_aborted(brokers.subspan(1)));
  }
  first.close_sockets();
}

}  // namespace vorhal::supervisor
