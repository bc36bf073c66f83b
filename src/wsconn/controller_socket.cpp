#include "wsconn/controller_socket.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <optional>
#include <vector>

#include "core/host_port.hpp"
#include "identity/pinned_tls_impl.hpp"

namespace tarn::wsconn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace detail {

// The layer between the WebSocket and TLS. Its one job: a failed write must not end a read
// that still has frames to hand out.
//
// The WebSocket layer writes on its own from inside a read (the pong to a Ping, the reply
// to a Close frame). When such a write fails, the library ends the read at once, dropping
// frames it has already received and decoded: a controller that sends a Ping and its
// Close frame, then resets the connection, would lose its close code. So a failed write is
// kept here, reported upward as written, and every later write is skipped; the read goes
// on through what was received, then fails on the dead connection as any read would. The
// write half's own operations look at the kept error when they complete, so a write of
// ours never passes for sent. A write given up by its caller (the writer's time limit)
// counts as failed too: its frame went out in part, so nothing may follow it, while the
// Close frame the session still reads for may yet arrive. The give-up shuts the sending
// side of the TCP connection: a socket write waiting on a controller that reads nothing
// then fails at once, and so does the next one, where the give-up came between two socket
// writes of the TLS layer and found no operation to cancel. The receiving side stays open.
//
// Every read and write passes to the TLS layer with one buffer type and a type-erased
// handler: the TLS operations below are then compiled once, rather than once for each
// buffer sequence and each operation of the WebSocket and HTTP layers above. A TLS read
// fills only the first buffer with room, and a TLS write takes its buffers in order, so
// the layer below sees what it saw before.
template <class Next>
class KeptWriteErrorStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;

  template <class... Args>
  explicit KeptWriteErrorStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The first write error, if a write failed.
  const error_code& write_error() const noexcept { return write_error_; }

  // Fails the write under way and every later one; the read goes on.
  void give_up_writing() {
    if (!write_error_) write_error_ = asio::error::operation_aborted;
    error_code ignored;
    beast::get_lowest_layer(next_).shutdown(asio::socket_base::shutdown_send, ignored);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() != 0) break;
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](Handler handler, asio::mutable_buffer into) { read_some(into, std::move(handler)); },
        token, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<asio::const_buffer> list;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      list.emplace_back(*it);
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](Handler handler, std::vector<asio::const_buffer> from) {
          write_some(std::move(from), std::move(handler));
        },
        token, std::move(list));
  }

 private:
  void read_some(asio::mutable_buffer into, Handler handler) {
    next_.async_read_some(into, std::move(handler));
  }

  void write_some(std::vector<asio::const_buffer> from, Handler handler) {
    asio::async_compose<Handler, void(error_code, std::size_t)>(WriteSome{*this, std::move(from)},
                                                                handler, next_);
  }

  struct WriteSome {
    KeptWriteErrorStream& s;
    std::vector<asio::const_buffer> buffers;
    enum class Step { Start, Skipped, Writing } step = Step::Start;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::Start:
          if (s.write_error_) {
            // Completed through the executor, never inside the initiating call.
            step = Step::Skipped;
            asio::post(s.get_executor(), std::move(self));
            return;
          }
          step = Step::Writing;
          s.next_.async_write_some(buffers, std::move(self));
          return;
        case Step::Skipped:
          self.complete(error_code{}, asio::buffer_size(buffers));
          return;
        case Step::Writing:
          if (!ec) {
            self.complete(ec, n);
            return;
          }
          if (!s.write_error_) s.write_error_ = ec;
          self.complete(error_code{}, asio::buffer_size(buffers));
          return;
      }
    }
  };

  Next next_;
  error_code write_error_;
};

// The closing handshake's end: the TLS shutdown and TCP close below, unless a write has
// already failed; then the connection is dead and only the socket is closed.
template <class Next, class Handler>
void async_teardown(beast::role_type role, KeptWriteErrorStream<Next>& stream, Handler&& handler) {
  if (!stream.write_error()) {
    beast::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
    return;
  }
  error_code ignored;
  beast::get_lowest_layer(stream).close(ignored);
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), stream.write_error()));
}

using Strand = asio::strand<asio::any_io_executor>;
using Tls = asio::ssl::stream<tcp::socket>;
using Ws = websocket::stream<KeptWriteErrorStream<Tls>>;
using Item = WsResult<WsFrame>;
using FrameChannel = rt::Channel<Item>;

// Room for frames read ahead of the receive loop; the pump waits when it is full.
constexpr std::size_t kReadAhead = 64;

struct Shared : std::enable_shared_from_this<Shared> {
  Shared(Strand s, tcp::socket sock, identity::PinnedTlsConfigPtr cfg)
      : strand(s),
        tls(std::move(cfg)),
        ws(std::move(sock), tls->context()),
        frames(s, kReadAhead) {}
  Strand strand;
  // Kept alive for the stream: the verifier inside it judges the server's chain.
  identity::PinnedTlsConfigPtr tls;
  identity::VerifyOutcome outcome;
  Ws ws;
  // Every stream operation runs on the strand; the pump reads, the write half writes.
  FrameChannel frames;
  HandshakeResponse response;
  std::atomic<bool> pump_started{false};
  std::atomic<bool> ended{false};  // the final frame (Close or error) was handed out
  // The controller's Close frame was queued as it arrived (strand only).
  bool close_queued = false;
};

// The last handle going away ends the connection.
struct Owner {
  explicit Owner(std::shared_ptr<Shared> sh) : s(std::move(sh)) {}
  ~Owner() {
    asio::post(s->strand, [s = s] {
      error_code ec;
      beast::get_lowest_layer(s->ws).close(ec);
      s->frames.close();
    });
  }
  std::shared_ptr<Shared> s;
};

}  // namespace detail

namespace {

using detail::Item;
using detail::Shared;

WsFrame close_frame(const websocket::close_reason& reason) {
  WsFrame f{WsFrame::Kind::Close, std::string(reason.reason.data(), reason.reason.size()), {}};
  if (reason.code != websocket::close_code::none) {
    f.close_code = static_cast<std::uint16_t>(reason.code);
  }
  return f;
}

// Queues the controller's Close frame once the read-ahead has room for it.
asio::awaitable<void> queue_close(std::shared_ptr<Shared> s, Item close) {
  co_await s->frames.send(std::move(close));
}

// Reads every message into the channel, so that a cancelled read never cancels a stream
// operation halfway.
asio::awaitable<void> pump(std::shared_ptr<Shared> s) {
  beast::flat_buffer buf;
  for (;;) {
    error_code ec;
    buf.clear();
    co_await s->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    // The Close frame went out as it arrived; whatever became of the closing handshake
    // (a clean end, a torn TCP connection, a peer that never answers) adds nothing.
    if (ec && s->close_queued) co_return;
    Item item;
    bool last = false;
    if (ec == websocket::error::closed) {
      item = close_frame(s->ws.reason());
      last = true;
    } else if (ec) {
      item = std::unexpected(ec.message());
      last = true;
    } else {
      item = WsFrame{s->ws.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                     beast::buffers_to_string(buf.data()),
                     {}};
    }
    const bool sent = co_await s->frames.send(std::move(item));
    if (!sent || last) co_return;
  }
}

// What a cancellation of a running stream operation does, on the strand: the writing is
// given up for good, then the operation is cancelled. Cancelling alone reaches only a socket
// operation that is waiting at that moment.
struct GiveUp {
  Shared* s;
  asio::cancellation_signal* op;
  void operator()(asio::cancellation_type type) const {
    s->ws.next_layer().give_up_writing();
    op->emit(type);
  }
};

// Clears the handler it was given when the operation's await ends, by any way.
struct SlotGuard {
  asio::cancellation_slot slot;
  ~SlotGuard() {
    if (slot.is_connected()) slot.clear();
  }
};

// A failed write reports its own error, even where the stream layer let the WebSocket go on
// as if it was written; it is the cause of whatever failed after it. The cancellation of this
// coroutine comes on the strand, while the operation runs, and is taken here rather than
// handed straight to the operation.
template <class Op>
asio::awaitable<error_code> run_op(std::shared_ptr<Shared> s, Op op) {
  asio::cancellation_signal cancel_op;
  auto state = co_await asio::this_coro::cancellation_state;
  SlotGuard guard{state.slot()};
  if (guard.slot.is_connected()) guard.slot.emplace<GiveUp>(s.get(), &cancel_op);
  error_code ec;
  co_await op(*s, asio::bind_cancellation_slot(cancel_op.slot(),
                                               asio::redirect_error(asio::use_awaitable, ec)));
  if (const error_code& written = s->ws.next_layer().write_error()) ec = written;
  co_return ec;
}

// Runs one stream operation on the socket's strand. The operation and the spawned
// coroutine are named locals: g++ 12 destroys a capturing closure that is a temporary of a
// co_await expression twice.
template <class Op>
rt::Awaitable<WsResult<void>> on_strand(std::shared_ptr<Shared> s, Op op) {
  auto strand = s->strand;
  auto inner = run_op(std::move(s), std::move(op));
  auto spawned = rt::run_on(strand, std::move(inner));
  const error_code ec = co_await std::move(spawned);
  if (ec) co_return std::unexpected(ec.message());
  co_return WsResult<void>{};
}

core::IoError io_of(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return core::IoError::from_errno(ec.value());
  return core::IoError(ec.message());
}

struct UrlParts {
  std::string authority;
  std::string target;
};

UrlParts split_url(std::string_view url) {
  url = core::strip_web_scheme(url);
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos) return {std::string(url), "/"};
  return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

// Host and port travel as plain values: g++ 12 destroyed an aggregate coroutine
// parameter twice here.
asio::awaitable<core::Result<std::shared_ptr<Shared>>> connect_on_strand(
    detail::Strand strand, std::string url, std::string host, std::uint16_t port,
    identity::PinnedTlsConfigPtr tls) {
  error_code ec;
  const std::string service = std::to_string(port);
  tcp::resolver resolver(strand);
  auto endpoints =
      co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return core::fail(core::WorkerError::io(io_of(ec)));
  if (endpoints.empty()) {
    co_return core::fail(core::WorkerError::io(core::IoError("could not resolve to any address")));
  }
  // One address at a time, in the resolver's order; the last error counts.
  tcp::socket sock(strand);
  for (const auto& entry : endpoints) {
    error_code ignored;
    sock.close(ignored);
    co_await sock.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;
  }
  if (ec) co_return core::fail(core::WorkerError::io(io_of(ec)));

  auto s = std::make_shared<Shared>(strand, std::move(sock), std::move(tls));
  detail::Tls& tls_stream = s->ws.next_layer().next_layer();
  SSL* ssl = tls_stream.native_handle();
  identity::attach_verify_outcome(ssl, &s->outcome);
  identity::set_server_name(ssl, host);
  co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return core::fail(core::WorkerError::tls(identity::describe_tls_error(ec, s->outcome)));

  // Exactly the standard upgrade headers: the node is known by its certificate alone.
  s->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  const UrlParts parts = split_url(url);
  websocket::response_type res;
  co_await s->ws.async_handshake(res, parts.authority, parts.target,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (const error_code& written = s->ws.next_layer().write_error()) ec = written;
  s->response.status = res.result_int();
  for (const auto& f : res) {
    s->response.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  if (ec) co_return core::fail(core::WorkerError::websocket(ec.message()));
  if (res.find(beast::http::field::sec_websocket_protocol) != res.end()) {
    co_return core::fail(core::WorkerError::websocket(
        "the server selected a subprotocol although none was requested"));
  }
  Shared* raw = s.get();
  s->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) {
      // Taken now rather than when the read ends: the read ends "closed" only once the
      // closing handshake and the TLS shutdown complete, which a controller that drops
      // TCP or never answers never lets happen. The pump is inside its read here, so this
      // frame follows every frame it queued before.
      raw->close_queued = true;
      Item close = close_frame(raw->ws.reason());
      // Only a full read-ahead makes it wait; the pump queues nothing after it.
      if (!raw->frames.try_send(std::move(close))) {
        asio::co_spawn(raw->strand, queue_close(raw->shared_from_this(), std::move(close)),
                       asio::detached);
      }
      return;
    }
    // Dropped when the read-ahead is full: frames are flowing then anyway.
    raw->frames.try_send(Item(
        WsFrame{kind == websocket::frame_type::ping ? WsFrame::Kind::Ping : WsFrame::Kind::Pong,
                std::string(payload),
                {}}));
  });
  co_return s;
}

}  // namespace

// Holds the owner while it waits, so that the connection stays up for the read.
static rt::Awaitable<WsResult<WsFrame>> read_frame_of(std::shared_ptr<detail::Owner> owner) {
  std::shared_ptr<Shared> s = owner->s;
  if (s->ended.load()) co_return std::unexpected(std::string("the connection has ended"));
  if (!s->pump_started.exchange(true)) asio::co_spawn(s->strand, pump(s), asio::detached);
  // A read that loses a race (a timeout, another branch of `||`) takes no frame: the
  // channel's receive leaves it queued for the next read.
  std::optional<Item> next;
  try {
    next = co_await s->frames.receive();
  } catch (const boost::system::system_error&) {
    co_return std::unexpected(std::string("the read was cancelled"));
  }
  if (!next) co_return std::unexpected(std::string("the connection has ended"));
  Item item = std::move(*next);
  if (!item || item->kind == WsFrame::Kind::Close) s->ended.store(true);
  co_return item;
}

rt::Awaitable<WsResult<WsFrame>> ControllerReadHalf::read_frame() {
  return read_frame_of(owner_);
}

rt::Awaitable<WsResult<void>> ControllerWriteHalf::write_text(std::string text) {
  return on_strand(owner_->s, [text = std::move(text)](Shared& s, auto token) {
    s.ws.text(true);
    return s.ws.async_write(asio::buffer(text), token);
  });
}

rt::Awaitable<WsResult<void>> ControllerWriteHalf::ping() {
  return on_strand(owner_->s, [](Shared& s, auto token) { return s.ws.async_ping({}, token); });
}

rt::Awaitable<WsResult<void>> ControllerWriteHalf::close(std::uint16_t code, std::string reason) {
  return on_strand(owner_->s, [code, reason = std::move(reason)](Shared& s, auto token) {
    return s.ws.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason), token);
  });
}

ControllerSocket::ControllerSocket(std::shared_ptr<detail::Owner> owner)
    : owner_(std::move(owner)) {}

rt::Awaitable<WsResult<WsFrame>> ControllerSocket::read_frame() {
  return read_frame_of(owner_);
}
rt::Awaitable<WsResult<void>> ControllerSocket::write_text(std::string text) {
  return ControllerWriteHalf(owner_).write_text(std::move(text));
}
rt::Awaitable<WsResult<void>> ControllerSocket::ping() {
  return ControllerWriteHalf(owner_).ping();
}
rt::Awaitable<WsResult<void>> ControllerSocket::close(std::uint16_t code, std::string reason) {
  return ControllerWriteHalf(owner_).close(code, std::move(reason));
}

const HandshakeResponse& ControllerSocket::handshake_response() const {
  return owner_->s->response;
}

std::pair<std::unique_ptr<ControllerReadHalf>, std::shared_ptr<ControllerWriteHalf>>
ControllerSocket::split() && {
  auto owner = std::move(owner_);
  return {std::make_unique<ControllerReadHalf>(owner),
          std::make_shared<ControllerWriteHalf>(owner)};
}

namespace {

rt::Awaitable<core::Result<ControllerSocket>> connect_websocket(std::string url, std::string host,
                                                                std::uint16_t port,
                                                                identity::PinnedTlsConfigPtr tls) {
  if (!tls) co_return core::fail(core::WorkerError::tls("no TLS configuration"));
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // Built before the co_await: g++ 12 mishandles coroutine arguments made inside one.
  auto attempt = connect_on_strand(strand, std::move(url), std::move(host), port, std::move(tls));
  auto spawned = rt::run_on(strand, std::move(attempt));
  auto s = co_await std::move(spawned);
  if (!s) co_return core::fail(std::move(s.error()));
  co_return ControllerSocket(std::make_shared<detail::Owner>(std::move(*s)));
}

}  // namespace

rt::Awaitable<core::Result<ControllerSocket>> connect_controller_websocket(
    std::string url, identity::ControllerAddress address, identity::PinnedTlsConfigPtr tls) {
  return connect_websocket(std::move(url), std::move(address.host), address.port, std::move(tls));
}

}  // namespace tarn::wsconn
