// Whether a listener's client is still there, asked of the socket while the connection
// waits on something else.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>

#include "core/compiler.hpp"
#include "gateway/http_server_internal.hpp"

namespace tarn::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Readiness is reported once per arrival (the reactor's registration is edge-triggered), so
// one that comes between a look and the start of the wait would go unseen; looking again at
// this pace bounds how late such a departure is noticed.
constexpr std::chrono::seconds kClientRecheck{1};

bool client_has_left(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) < 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if ((p.revents & POLLIN) == 0) return false;
  char c = 0;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> wait_until_client_leaves(tcp::socket& socket) {
  for (;;) {
    if (client_has_left(socket.native_handle())) co_return;
    auto arrival = socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    co_await rt::timeout(kClientRecheck, std::move(arrival));
    // The wait reports its own cancellation as a value; the watch ends with it.
    if (co_await rt::abort_requested()) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::gateway
