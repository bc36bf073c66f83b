// Whether a listener's client is still there, asked of the socket while the connection
// waits on something else.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/compiler.hpp"
#include "core/test_hook.hpp"
#include "gateway/http_server_internal.hpp"
#include "gateway/listener.hpp"

namespace tarn::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long a watch waits before it looks at its client again where the socket cannot tell
// it of the client's next step: it bounds how late a departure is noticed there.
constexpr std::chrono::seconds kClientRecheck{1};

std::atomic<std::uint64_t> watch_rounds{0};

// A test holds the watch in it.
core::TestHook<>& look_hook() {
  static core::TestHook<> hook;
  return hook;
}
void looked_behind_unread_bytes() {
  look_hook()();
}

// What one look at a client finds.
enum class ClientLook {
  Left,    // a FIN or a reset, even behind bytes still unread, or a socket closed here (a
           // deadline closed it)
  Unread,  // there, with bytes waiting unread
  Quiet,   // there, nothing unread
};

ClientLook look_at_client(const tcp::socket& socket) {
  watch_rounds.fetch_add(1, std::memory_order_relaxed);
  if (!socket.is_open()) return ClientLook::Left;
  pollfd p{const_cast<tcp::socket&>(socket).native_handle(), static_cast<short>(POLLIN | POLLRDHUP),
           0};
  if (::poll(&p, 1, 0) < 0) return ClientLook::Quiet;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return ClientLook::Left;
  if ((p.revents & POLLIN) == 0) return ClientLook::Quiet;
  char c = 0;
  const ssize_t n = ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return ClientLook::Unread;
  if (n == 0) return ClientLook::Left;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR ? ClientLook::Left
                                                                   : ClientLook::Quiet;
}

}  // namespace

std::uint64_t client_watch_rounds() {
  return watch_rounds.load(std::memory_order_relaxed);
}

void set_client_watch_look_hook_for_testing(std::function<void()> hook) {
  look_hook().set(std::move(hook));
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> wait_until_client_leaves(tcp::socket& socket) {
  for (;;) {
    const ClientLook look = look_at_client(socket);
    if (look == ClientLook::Left) co_return;
    // A readiness wait would complete at once on bytes left unread (see the relay's watch
    // below): the watch pauses instead, and a client that leaves behind them is noticed
    // at the next look.
    if (look == ClientLook::Unread) {
      co_await rt::sleep(kClientRecheck);
      continue;
    }
    auto arrival = socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    const auto woken = co_await rt::timeout(kClientRecheck, std::move(arrival));
    // The wait reports its own cancellation as a value; the watch ends with it.
    if (co_await rt::abort_requested()) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    // A wait that fails (the socket was closed under it) would fail again at once.
    if (woken && std::get<0>(*woken)) co_return;
  }
}
TARN_ASIO_FRAME_WARNING_ON

// The flags are shared with the completion handlers, which run on the scheduler's own
// executor: a disarm cancels the pending receive at every request, and a completion routed
// through the connection's strand while that strand is busy sends the strand to another
// thread (a wake-up and a switch per request). The handlers look at the flags and go back to
// the strand only when the watch is armed; the socket is only touched on the strand.
struct ClientWatch::State {
  State(rt::Executor e, tcp::socket& s, std::function<void()> leave)
      : ex(std::move(e)),
        // The socket's own scheduler: the process's current runtime may be another one.
        io(static_cast<asio::io_context&>(s.get_executor().context()).get_executor()),
        socket(&s),
        on_leave(std::move(leave)) {}
  rt::Executor ex;  // the connection's strand
  rt::Executor io;
  tcp::socket* socket;  // touched only on the strand while armed; disarmed before it goes
  std::function<void()> on_leave;
  asio::cancellation_signal wait_cancel;      // on the strand
  std::optional<asio::steady_timer> recheck;  // made on the strand when first needed
  char peeked = 0;
  std::mutex m;
  std::uint64_t generation = 0;  // under m, as the flags
  bool armed = false;
  bool waiting = false;
  bool left = false;
};

ClientWatch::ClientWatch(rt::Executor ex, tcp::socket& socket, std::function<void()> on_leave)
    : st_(std::make_shared<State>(std::move(ex), socket, std::move(on_leave))) {}

ClientWatch::~ClientWatch() {
  disarm();
}

bool ClientWatch::left() const {
  std::lock_guard l(st_->m);
  return st_->left;
}

void ClientWatch::arm() {
  {
    std::lock_guard l(st_->m);
    if (st_->armed || st_->left) return;
    st_->armed = true;
    ++st_->generation;
  }
  peek(st_);
}

void ClientWatch::disarm() {
  bool waiting = false;
  {
    std::lock_guard l(st_->m);
    if (!st_->armed) return;
    st_->armed = false;
    ++st_->generation;
    waiting = st_->waiting;
  }
  // Ends the pending receive or pause (its handler finds the watch disarmed, or armed again
  // since).
  if (waiting) st_->wait_cancel.emit(asio::cancellation_type::total);
}

// Runs `step` on the strand when the watch is still armed once a receive or pause ends.
template <class Step>
auto ClientWatch::on_strand_if_armed(const std::shared_ptr<State>& st, Step step) {
  return asio::bind_cancellation_slot(
      st->wait_cancel.slot(),
      asio::bind_executor(st->io, [st, step = std::move(step), gen = st->generation](
                                      boost::system::error_code ec, auto...) {
        {
          std::lock_guard l(st->m);
          st->waiting = false;
          if (!st->armed) return;
        }
        asio::post(st->ex, [st, step, gen, ec] {
          bool current = false;
          {
            std::lock_guard l(st->m);
            // Disarmed since, or a new receive started by an arming since.
            if (!st->armed || st->waiting) return;
            current = gen == st->generation;
          }
          step(ec, current);
        });
      }));
}

// The watch is a receive of one byte that leaves it unread (MSG_PEEK). The reactor tries it
// at once when readiness was reported since the last read came up short, and otherwise
// queues it for the next report, under the descriptor's lock either way, so an arrival is
// never missed between the look and the wait; and a queued receive, unlike a readiness wait,
// costs no change of the reactor's registration. A client that leaves completes it with its
// FIN (end of file) or reset.
void ClientWatch::peek(const std::shared_ptr<State>& st) {
  {
    std::lock_guard l(st->m);
    if (st->waiting) return;  // a receive of an earlier arming hands over when it ends
    watch_rounds.fetch_add(1, std::memory_order_relaxed);
    if (st->socket->is_open()) st->waiting = true;
  }
  if (!st->socket->is_open()) {
    leave(st);
    return;
  }
  st->socket->async_receive(
      asio::buffer(&st->peeked, 1), tcp::socket::message_peek,
      on_strand_if_armed(st, [st](boost::system::error_code ec, bool current) {
        // A failed receive (end of file, a reset, or the socket closed under it by a
        // deadline) ends the watch; one that a disarm cancelled before this arming only
        // hands over to a new one.
        if (ec) {
          if (current) {
            leave(st);
          } else {
            peek(st);
          }
          return;
        }
        // Bytes wait unread (a pipelined request, a TLS alert): a FIN behind them still
        // means the client left.
        if (look_at_client(*st->socket) == ClientLook::Left) {
          leave(st);
          return;
        }
        looked_behind_unread_bytes();
        look_again_later(st);
      }));
}

// While bytes wait unread, nothing on the socket waits for the client's next step: a
// receive finds the same bytes at once, and so does a readiness wait (arming one
// re-registers the descriptor, and the kernel reports a socket with bytes unread as
// readable at once), so either would look round and round, a thread's whole time for as
// long as the request lasts. The watch looks again after a pause instead: a client that
// leaves behind unread bytes (its FIN after a TLS alert, whether it lands before or after
// the look) is let go of within the pause, and only such a connection pays for a timer.
void ClientWatch::look_again_later(const std::shared_ptr<State>& st) {
  {
    std::lock_guard l(st->m);
    st->waiting = true;
  }
  if (!st->recheck) st->recheck.emplace(st->io);
  st->recheck->expires_after(kClientRecheck);
  st->recheck->async_wait(
      on_strand_if_armed(st, [st](boost::system::error_code, bool) { peek(st); }));
}

void ClientWatch::leave(const std::shared_ptr<State>& st) {
  bool waiting = false;
  {
    std::lock_guard l(st->m);
    st->armed = false;
    st->left = true;
    ++st->generation;
    waiting = st->waiting;
  }
  if (waiting) st->wait_cancel.emit(asio::cancellation_type::total);
  // Posted: a look made from the connection's own step must not cancel that step from
  // inside it.
  asio::post(st->ex, [st] { st->on_leave(); });
}

}  // namespace tarn::gateway
