// The relay's HTTP client: plain HTTP/1.1 straight to the engine's address, over a kept-alive
// connection from the previous request when one is idle, else a new one. Nothing of the
// environment (proxies) applies and a redirect goes back to the client as it came: the
// engine is on this node and the controller decides.
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/compiler.hpp"
#include "core/erased_reads.hpp"
#include "core/unique_fd.hpp"
#include "gateway/listener.hpp"
#include "gateway/router.hpp"

namespace tarn::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kRelayTuple = asio::as_tuple(asio::use_awaitable);
// Engines answer with modest headers; this bounds what one may make the gateway hold.
constexpr std::uint32_t kResponseHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// Idle engine connections kept, all engines together, and for how long: below the shortest
// keep-alive time-out common engine servers use (five seconds), so an engine seldom closes
// a connection just as it is taken.
constexpr std::size_t kMaxIdleConnections = 64;
constexpr auto kIdleLimit = std::chrono::seconds(4);

// Whether an idle connection is still open and has nothing unasked-for waiting on it.
bool idle_connection_usable(int fd) {
  char c = 0;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class IdleConnections;

// The pools that keep streams of one scheduler, told at its shutdown to keep those
// connections as bare descriptors instead: a stream belongs to the scheduler that made it
// and must end before that scheduler does, while a pool lives as long as its client, which
// may outlast the runtime (a client shared by frames that the ending scheduler destroys in
// any order, or one made before the runtime). A service of the scheduler's context, whose
// shutdown runs before any of the context's services is destroyed.
class IdleStreamsOfScheduler final : public asio::execution_context::service {
 public:
  using key_type = IdleStreamsOfScheduler;
  static inline asio::execution_context::id id;
  explicit IdleStreamsOfScheduler(asio::execution_context& context) : service(context) {}

  // Whether `pool` may keep streams of this scheduler, which then tells it of its shutdown;
  // no once that has begun.
  bool enlist(const std::shared_ptr<IdleConnections>& pool) {
    std::lock_guard l(m_);
    if (shut_) return false;
    for (const auto& p : pools_) {
      if (!p.owner_before(pool) && !pool.owner_before(p)) return true;
    }
    std::erase_if(pools_, [](const auto& p) { return p.expired(); });
    pools_.push_back(pool);
    return true;
  }

 private:
  void shutdown() override;

  std::mutex m_;
  bool shut_ = false;
  std::vector<std::weak_ptr<IdleConnections>> pools_;
};

// The connections whose last answer was read to its end, by engine address; the most
// recently returned goes first. Each is kept as the stream it was, so that a task of the same
// scheduler takes it again with no registration with the reactor and no system call but the
// look at whether it is still usable. Once its scheduler ends it is kept as a bare
// descriptor, which becomes a stream again on the scheduler of the task taking it.
class IdleConnections : public std::enable_shared_from_this<IdleConnections> {
 public:
  std::unique_ptr<beast::tcp_stream> take(const std::string& host, std::uint16_t port) {
    std::vector<Idle> stale;  // closed outside the lock
    std::optional<Idle> found;
    {
      std::lock_guard l(m_);
      drop_expired(stale);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->host != host || it->port != port) continue;
        auto taken = std::next(it).base();
        Idle idle = std::move(*taken);
        idle_.erase(taken);
        if (idle_connection_usable(idle.native_handle())) {
          found.emplace(std::move(idle));
          break;
        }
        stale.push_back(std::move(idle));
        break;  // older ones of this engine are likelier still to be closed
      }
    }
    if (!found) return nullptr;
    const rt::Executor ex = rt::executor();
    if (found->stream && found->scheduler == &asio::query(ex, asio::execution::context)) {
      return std::move(found->stream);
    }
    found->unbind();
    auto stream = std::make_unique<beast::tcp_stream>(ex);
    boost::system::error_code ec;
    stream->socket().assign(found->protocol, found->fd.get(), ec);
    if (ec) return nullptr;  // the descriptor closes with `found`
    found->fd.release();
    return stream;
  }

  void give_back(std::string host, std::uint16_t port, std::unique_ptr<beast::tcp_stream> stream) {
    Idle idle{std::move(host), port};
    auto& scheduler = asio::query(stream->get_executor(), asio::execution::context);
    idle.scheduler = &scheduler;
    idle.stream = std::move(stream);
    // A scheduler that is ending keeps no stream.
    if (!asio::use_service<IdleStreamsOfScheduler>(scheduler).enlist(shared_from_this())) {
      idle.unbind();
      if (!idle.fd) return;
    }
    idle.since = Clock::now();
    std::vector<Idle> stale;
    std::lock_guard l(m_);
    drop_expired(stale);
    if (idle_.size() >= kMaxIdleConnections) {
      stale.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
    idle_.push_back(std::move(idle));
  }

  // The scheduler ends: its streams become bare descriptors.
  void unbind_streams_of(const asio::execution_context& scheduler) {
    std::lock_guard l(m_);
    for (Idle& idle : idle_) {
      if (idle.stream && idle.scheduler == &scheduler) idle.unbind();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::string host;
    std::uint16_t port = 0;
    // The stream and its scheduler's context, or the bare descriptor once that has ended.
    // Streams are held through a pointer: moving one makes its state anew, timers included.
    std::unique_ptr<beast::tcp_stream> stream;
    const asio::execution_context* scheduler = nullptr;
    tcp protocol = tcp::v4();
    core::UniqueFd fd;
    Clock::time_point since;

    int native_handle() const { return stream ? stream->socket().native_handle() : fd.get(); }
    void unbind() {
      if (!stream) return;
      boost::system::error_code ec;
      auto& socket = stream->socket();
      const auto local = socket.local_endpoint(ec);
      if (!ec) {
        protocol = local.protocol();
        fd.reset(socket.release(ec));
        if (ec) fd.reset();
      }
      stream.reset();  // closes the socket when it was not released
      scheduler = nullptr;
    }
  };
  void drop_expired(std::vector<Idle>& into) {
    const auto oldest = Clock::now() - kIdleLimit;
    while (!idle_.empty() && idle_.front().since < oldest) {
      into.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }
  std::mutex m_;
  std::list<Idle> idle_;  // streams cannot be assigned, so no deque
};

void IdleStreamsOfScheduler::shutdown() {
  std::vector<std::shared_ptr<IdleConnections>> live;
  {
    std::lock_guard l(m_);
    shut_ = true;
    for (const auto& p : pools_) {
      if (auto pool = p.lock()) live.push_back(std::move(pool));
    }
    pools_.clear();
  }
  for (const auto& pool : live) pool->unbind_streams_of(context());
}

// Where a connection goes back once its answer has been read.
struct EngineAddress {
  std::shared_ptr<IdleConnections> idle;
  std::string host;
  std::uint16_t port = 0;
};

// The engine's answer as it is read: its status and fields go straight into the list the
// router takes (the HTTP library's own message would allocate every field once more), and
// its body into whatever buffer the reader lends, as the library's buffer body does.
class EngineResponseParser final : public http::basic_parser<false> {
 public:
  EngineResponseParser() { headers.reserve(12); }
  unsigned status = 0;
  HeaderList headers;
  // Where the next body bytes go and the room left there; none: the parse waits for room.
  char* data = nullptr;
  std::size_t size = 0;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    headers.emplace_back(std::string(name.data(), name.size()),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view body, beast::error_code& ec) {
    if (data == nullptr) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(size, body.size());
    std::memcpy(data, body.data(), n);
    data += n;
    size -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }
};

// The engine's body, read straight into the caller's buffer. A connection whose answer was
// read to its end and that the engine keeps open goes back to the idle ones when the body
// is dropped; one given up half-way is closed.
class EngineBody final : public ResponseStream {
 public:
  EngineBody(std::unique_ptr<beast::tcp_stream> stream, beast::flat_buffer buffer,
             std::unique_ptr<EngineResponseParser> parser, EngineAddress address);
  ~EngineBody() override {
    if (!failed_ && parser_->is_done() && parser_->keep_alive() && parser_->status >= 200 &&
        buffer_.size() == 0) {
      address_.idle->give_back(std::move(address_.host), address_.port, std::move(stream_));
    }
  }
  EngineBody(const EngineBody&) = delete;
  EngineBody& operator=(const EngineBody&) = delete;
  // A body of known length whose first bytes came with the header is read from the buffer;
  // a chunked one may hold only part of a chunk's size line there.
  bool ready() const override {
    return parser_->is_done() || (!parser_->chunked() && buffer_.size() > 0);
  }
  bool ended() const override { return parser_->is_done(); }

  TARN_ASIO_FRAME_WARNING_OFF
  // The connection asks for pieces; reading here rather than through next() spares a frame
  // per piece.
  rt::Awaitable<std::expected<void, std::string>> next_pieces(
      std::span<char> buf, std::vector<std::string_view>& pieces) override {
    pieces.clear();
    core::ErasedReads reads(*stream_);
    while (!parser_->is_done()) {
      parser_->data = buf.data();
      parser_->size = buf.size();
      // read_some: a frame goes on as soon as it arrives, not once the buffer is full.
      auto [ec, n] = co_await http::async_read_some(reads, buffer_, *parser_, kRelayTuple);
      (void)n;
      if (ec && ec != http::error::need_buffer) {
        failed_ = true;
        co_return std::unexpected(ec.message());
      }
      const std::size_t filled = buf.size() - parser_->size;
      parser_->data = nullptr;
      if (filled > 0) {
        pieces.emplace_back(buf.data(), filled);
        break;
      }
    }
    co_return std::expected<void, std::string>();
  }

  rt::Awaitable<std::expected<std::size_t, std::string>> next(std::span<char> buf) override {
    std::vector<std::string_view> pieces;
    auto got = co_await next_pieces(buf, pieces);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return pieces.empty() ? 0 : pieces.front().size();
  }
  TARN_ASIO_FRAME_WARNING_ON

 private:
  std::unique_ptr<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<EngineResponseParser> parser_;
  EngineAddress address_;
  bool failed_ = false;
};

// The length left is a boost::optional of an integer: g++ 12 copies its empty value with the
// storage unset and, once this is inlined into the relay's send (the sanitizer build), takes
// that copy for a read of uninitialised memory. The value is read only when it is set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
EngineBody::EngineBody(std::unique_ptr<beast::tcp_stream> stream, beast::flat_buffer buffer,
                       std::unique_ptr<EngineResponseParser> parser, EngineAddress address)
    : stream_(std::move(stream)),
      buffer_(std::move(buffer)),
      parser_(std::move(parser)),
      address_(std::move(address)) {
  // A read takes at most the buffer's free room, and the body parser empties the buffer after
  // every read: left at its size after the header, each read would bring 512 bytes. A short
  // answer that came whole with its header needs no room at all.
  const auto left = parser_->content_length_remaining();
  if (!left || *left > buffer_.size()) buffer_.reserve(kBodyReadBytes);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The request line and fields for the engine, written straight into one string: the
// fields of an HTTP library's message cost an allocation each. The router has dropped the
// client's own host, length and connection fields; the length is set as for any HTTP/1.1
// message with a body of known size (methods that expect a body say 0 too).
std::string engine_request_head(const RelayRequest& r) {
  const std::string port = std::to_string(r.port);
  const bool bracket = r.host.find(':') != std::string::npos;
  const bool length =
      !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "OPTIONS";
  const std::string body_size = length ? std::to_string(r.body.size()) : std::string();
  std::string text;
  text.reserve(r.method.size() + r.target.size() + r.host.size() + port.size() +
               header_lines_size(r.headers) + 64);
  text.append(r.method).append(" ").append(r.target).append(" HTTP/1.1\r\n");
  append_header_lines(text, r.headers);
  text.append("Host: ").append(bracket ? "[" : "").append(r.host).append(bracket ? "]" : "");
  text.append(":").append(port).append("\r\n");
  if (length) text.append("Content-Length: ").append(body_size).append("\r\n");
  text.append("\r\n");
  return text;
}

// Methods a server may receive twice without a different outcome: sent again on a new
// connection when a kept-alive one turns out closed before any answer came.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

class BeastRelayClient final : public RelayClient {
 public:
  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<std::expected<RelayResponse, std::string>> send(RelayRequest in) override {
    const RelayRequest r = std::move(in);
    // A message of body length zero or more: TRACE carries none.
    if (r.method == "TRACE" && !r.body.empty()) co_return std::unexpected("invalid request body");
    const std::string request_head = engine_request_head(r);
    const bool head = r.method == "HEAD";
    const bool repeatable = idempotent(r.method);
    const std::array<std::string_view, 2> request_pieces{request_head, r.body};

    for (bool first = true;; first = false) {
      std::unique_ptr<beast::tcp_stream> stream = first ? idle_->take(r.host, r.port) : nullptr;
      const bool reused = stream != nullptr;
      if (!stream) {
        auto opened = co_await connect(r.host, r.port);
        if (!opened) co_return std::unexpected(opened.error());
        stream = std::move(*opened);
      }
      core::ErasedReads reads(*stream);
      // What the kernel takes at once goes without an asynchronous write, whose completion
      // is posted to another thread even when it has nothing to wait for.
      std::error_code sec;
      const std::size_t sent = send_now(stream->socket().native_handle(), request_pieces, sec);
      boost::system::error_code wec = sec;
      if (!wec && sent < request_head.size() + r.body.size()) {
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(
            std::array{asio::buffer(request_head), asio::buffer(r.body)});
        rest.consume(sent);
        std::size_t written = 0;
        std::tie(wec, written) = co_await asio::async_write(*stream, rest, kRelayTuple);
      }
      // A kept-alive connection the engine closed while it was idle: once more on a new one.
      if (wec && reused) continue;
      if (wec) co_return std::unexpected(wec.message());

      beast::flat_buffer buffer;
      auto parser = std::make_unique<EngineResponseParser>();
      parser->header_limit(kResponseHeaderLimit);
      parser->body_limit(boost::none);
      if (head) parser->skip(true);
      auto [hec, hn] = co_await http::async_read_header(reads, buffer, *parser, kRelayTuple);
      (void)hn;
      const bool closed_unanswered =
          hec && buffer.size() == 0 && !parser->got_some() &&
          (hec == http::error::end_of_stream || hec == asio::error::connection_reset ||
           hec == asio::error::broken_pipe || hec == asio::error::eof);
      if (closed_unanswered && reused && repeatable) continue;
      if (hec) co_return std::unexpected(hec.message());

      RelayResponse out;
      out.status = parser->status;
      out.headers = std::move(parser->headers);
      out.body =
          std::make_unique<EngineBody>(std::move(stream), std::move(buffer), std::move(parser),
                                       EngineAddress{idle_, r.host, r.port});
      co_return out;
    }
  }

 private:
  static rt::Awaitable<std::expected<std::unique_ptr<beast::tcp_stream>, std::string>> connect(
      const std::string& host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    // On the runtime's own executor, not this task's strand: the connection may serve the
    // requests of other tasks once it is kept.
    auto stream = std::make_unique<beast::tcp_stream>(rt::executor());
    boost::system::error_code cec;
    // Engine routes name addresses; only a name goes through the resolver (and its thread).
    boost::system::error_code literal_ec;
    const auto address = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) {
      std::tie(cec) = co_await stream->async_connect(tcp::endpoint(address, port), kRelayTuple);
    } else {
      tcp::resolver resolver(ex);
      auto [rec, endpoints] = co_await resolver.async_resolve(
          host, std::to_string(port), tcp::resolver::numeric_service, kRelayTuple);
      if (rec) co_return std::unexpected(rec.message());
      tcp::endpoint chosen;
      std::tie(cec, chosen) = co_await stream->async_connect(endpoints, kRelayTuple);
    }
    if (cec) co_return std::unexpected(cec.message());
    // The request's header and body may leave in two writes; neither should wait for an ack.
    boost::system::error_code nodelay_ec;
    stream->socket().set_option(tcp::no_delay(true), nodelay_ec);
    co_return stream;
  }
  TARN_ASIO_FRAME_WARNING_ON

  std::shared_ptr<IdleConnections> idle_ = std::make_shared<IdleConnections>();
};

}  // namespace

std::shared_ptr<RelayClient> make_relay_client() {
  return std::make_shared<BeastRelayClient>();
}

}  // namespace tarn::gateway
