// The model-transfer listener: the start-and-retry task around the accept loop, the token
// watcher beside it, and the plain HTTP/1.1 loop of one peer connection.
#include "gateway/transfer_listener.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "core/erased_reads.hpp"
#include "core/http_wire.hpp"
#include "core/log.hpp"
#include "gateway/facts.hpp"
#include "gateway/http_server_internal.hpp"
#include "gateway/peer_files.hpp"
#include "identity/identity.hpp"

namespace tarn::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTransferLog = "gateway::model_transfer";
constexpr auto kTransferTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kTransferDefaultMaxConnections = 64;
constexpr std::uint64_t kTransferMaxConnectionsCeiling = 1024;

// Where the listener's connections run: each a task of its own on the runtime the accept loop
// runs on, whose context owns their sockets. Not on the loop's strand (the connections would
// take turns), and not on whichever runtime of the process was built last: a socket's
// completions handed to another runtime's strand can arrive after that runtime has ended.
rt::Executor scheduler_of(const rt::Executor& loop) {
  if (const auto* s = loop.target<asio::strand<rt::Executor>>()) return s->get_inner_executor();
  if (const auto* s = loop.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return loop.target<asio::io_context::executor_type>() != nullptr ? loop : rt::executor();
}

TARN_ASIO_FRAME_WARNING_OFF
// Writes the answer; false when the connection must end (a write failed, or a file body
// broke off or ended short of its declared length).
rt::Awaitable<bool> write_peer_response(beast::tcp_stream& stream, bool head_request,
                                        PeerFilesResponse response, bool keep_alive,
                                        std::chrono::milliseconds send_timeout) {
  if (!response.file) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(response.head.status);
    copy_headers(res, response.head.headers);
    res.keep_alive(keep_alive);
    // The probe's 204 goes out with no header at all.
    if (response.head.status != 204) {
      res.body() = std::move(response.head.body);
      res.prepare_payload();
    }
    std::string head;
    const auto buffers = core::http_wire_buffers(res, head_request, head);
    // A short answer: one deadline for all of it is the send deadline.
    stream.expires_after(send_timeout);
    auto [ec, n] = co_await asio::async_write(stream, buffers, kTransferTuple);
    (void)n;
    co_return !ec;
  }
  // The length is declared by the handler; the body goes out raw, as the file yields it,
  // straight from the file to the (non-blocking) socket.
  http::response<http::empty_body> res;
  res.version(11);
  res.result(response.head.status);
  copy_headers(res, response.head.headers);
  res.keep_alive(keep_alive);
  if (!stream.socket().non_blocking()) {
    boost::system::error_code ec;
    stream.socket().non_blocking(true, ec);
    if (ec) co_return false;
  }
  // Each wait for room is a time without a byte taken, bounded by the send deadline.
  auto writable = [&stream, send_timeout]() -> rt::Awaitable<bool> {
    auto room = stream.socket().async_wait(tcp::socket::wait_write, kTransferTuple);
    auto waited = co_await rt::timeout(send_timeout, std::move(room));
    co_return waited && !std::get<0>(*waited);
  };
  auto left = [&stream]() { return wait_until_client_leaves(stream.socket()); };
  const PeerSocket sink{stream.socket().native_handle(), std::move(writable), std::move(left)};
  // A header followed by body bytes is held back (MSG_MORE) to leave with their first
  // segment rather than in a packet of its own; the body's first send pushes it out.
  const std::string head = header_text(res.base());
  const int more = response.file->remaining() > 0 ? MSG_MORE : 0;
  for (std::size_t put = 0; put < head.size();) {
    const ssize_t n =
        ::send(sink.fd, head.data() + put, head.size() - put, MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n > 0) {
      put += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await sink.writable()) co_return false;
    } else {
      co_return false;
    }
  }
  for (;;) {
    auto sent = co_await response.file->send_next(sink);
    if (!sent) co_return false;
    if (*sent == 0) break;
  }
  co_return response.file->remaining() == 0;
}

rt::Awaitable<void> serve_model_transfer_connection(tcp::socket socket,
                                                    ConnectionAdmission admission,
                                                    std::shared_ptr<const PeerFilesContext> context,
                                                    std::chrono::milliseconds header_timeout,
                                                    std::chrono::milliseconds send_timeout) {
  // Locals, so the stream goes before the admission.
  ConnectionAdmission held = std::move(admission);
  const std::shared_ptr<const PeerFilesContext> ctx = std::move(context);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  core::ErasedReads reads(stream);
  for (;;) {
    http::request_parser<http::empty_body> header;
    header.header_limit(kRequestHeaderLimit);
    header.body_limit(boost::none);  // a body is never read, whatever its size
    stream.expires_after(header_timeout);
    auto [rec, rn] = co_await http::async_read_header(reads, buffer, header, kTransferTuple);
    (void)rn;
    if (rec) break;
    stream.expires_never();
    const GatewayRequest req = plain_request(header);
    // A request body is left unread, so the connection cannot carry another request.
    const bool keep_alive = header.get().keep_alive() && !req.has_body;
    PeerFilesResponse response = co_await serve_peer_files(req, ctx);
    if (!co_await write_peer_response(stream, req.method == "HEAD", std::move(response), keep_alive,
                                      send_timeout)) {
      break;
    }
    if (!keep_alive) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
  }
}

rt::Awaitable<void> accept_peer_connections(tcp::acceptor acceptor,
                                            std::shared_ptr<ListenerLimits> listener_limits,
                                            std::shared_ptr<const PeerFilesContext> context) {
  tcp::acceptor listening = std::move(acceptor);
  const std::shared_ptr<ListenerLimits> limits = std::move(listener_limits);
  const std::shared_ptr<const PeerFilesContext> ctx = std::move(context);
  const rt::Executor connections = scheduler_of(co_await asio::this_coro::executor);
  for (;;) {
    auto [aec, socket] = co_await listening.async_accept(kTransferTuple);
    if (aec == asio::error::operation_aborted) {
      throw boost::system::system_error(aec);  // the task was aborted
    }
    if (aec) {
      if (accept_resources_exhausted(aec)) co_await rt::sleep(kExhaustedAcceptPause);
      continue;
    }
    auto admission = admit_connection(*limits, kModelTransferListener);
    if (!admission) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    send_without_delay(socket.native_handle());
    if (auto ec = set_socket_priority(socket.native_handle(), true)) {
      log::debug(kTransferLog, "could not apply model-transfer socket priority",
                 {{"error", ec.message()}});
    }
    rt::spawn(connections,
              serve_model_transfer_connection(std::move(socket), std::move(*admission), ctx,
                                              limits->header_timeout, limits->send_timeout));
  }
}

// Binds 0.0.0.0:port; the error text of the detail on failure.
std::expected<tcp::acceptor, std::string> bind_listener(const rt::Executor& ex,
                                                        std::uint16_t port) {
  const tcp::endpoint wanted(asio::ip::address_v4::any(), port);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

ModelTransferStatus initial_model_transfer_status() {
  return ModelTransferStatus{std::string(kStateWaitingForCredentials), model_transfer_port(),
                             std::nullopt, std::nullopt, model_transfer_limits()->max_connections};
}

}  // namespace

core::Guarded<ModelTransferStatus>& model_transfer_status() {
  static auto* status = new core::Guarded<ModelTransferStatus>(initial_model_transfer_status());
  return *status;
}

void reset_model_transfer_status_for_testing() {
  auto& guarded = model_transfer_status();
  *guarded.lock() = initial_model_transfer_status();
  guarded.clear_poison();
}

void set_model_transfer_status(std::string_view state, std::uint16_t configured_port,
                               std::optional<std::uint16_t> bound_port,
                               std::optional<std::string> detail) {
  auto status = model_transfer_status().lock();
  if (status.poisoned()) return;
  status->state = std::string(state);
  status->configured_port = configured_port;
  status->bound_port = bound_port;
  status->detail = std::move(detail);
  status->max_connections = model_transfer_limits()->max_connections;
}

std::shared_ptr<ListenerLimits> model_transfer_limits() {
  static const std::shared_ptr<ListenerLimits> limits = std::make_shared<ListenerLimits>(
      parse_connection_limit("TARN_MODEL_TRANSFER_MAX_CONNS", kTransferDefaultMaxConnections,
                             kTransferMaxConnectionsCeiling),
      std::make_shared<ListenerStats>());
  return limits;
}

ModelTransferConfig model_transfer_config(std::filesystem::path identity_dir,
                                          std::filesystem::path manifest_path) {
  ModelTransferConfig c;
  c.identity_dir = std::move(identity_dir);
  c.manifest_path = std::move(manifest_path);
  c.port = model_transfer_port();
  return c;
}

rt::Awaitable<void> watch_model_transfer_token(std::filesystem::path identity_dir,
                                               std::shared_ptr<Reloadable<std::string>> token,
                                               std::shared_ptr<Reloadable<std::string>> node_id,
                                               std::chrono::milliseconds interval) {
  const std::filesystem::path dir = std::move(identity_dir);
  const std::shared_ptr<Reloadable<std::string>> token_cell = std::move(token);
  const std::shared_ptr<Reloadable<std::string>> node_cell = std::move(node_id);
  const std::filesystem::path token_file = dir / kModelTransferTokenFile;
  std::optional<FileFingerprint> recorded = fingerprint_file(token_file);
  for (;;) {
    co_await rt::timeout(interval, model_transfer_token_changed().wait());
    if (const auto print = fingerprint_file(token_file); print != recorded) {
      recorded = print;
      // An unreadable or blank file keeps the token in use.
      if (auto t = load_model_transfer_token(dir); t && *t != *token_cell->load()) {
        token_cell->store(std::move(*t));
        log::info(kTransferLog, "model transfer token rotated");
      }
    }
    if (auto id = identity::load_identity(dir); id && id->meta.worker_id != *node_cell->load()) {
      node_cell->store(id->meta.worker_id);
      log::info(kTransferLog, "model transfer source identity reloaded");
    }
  }
}

rt::Awaitable<void> run_model_transfer_listener(ModelTransferConfig config) {
  const ModelTransferConfig cfg = std::move(config);
  const std::uint16_t port = cfg.port;
  const std::shared_ptr<ListenerLimits> limits = cfg.limits ? cfg.limits : model_transfer_limits();
  set_model_transfer_status(kStateWaitingForCredentials, port, std::nullopt, std::nullopt);
  for (;;) {
    // 2. Peers cannot connect at all until the controller has handed out the token.
    std::optional<std::string> token = load_model_transfer_token(cfg.identity_dir);
    if (!token) {
      set_model_transfer_status(kStateWaitingForCredentials, port, std::nullopt, std::nullopt);
      co_await rt::sleep(cfg.token_poll);
      continue;
    }
    // 3-4. The node id grants must name as their source.
    set_model_transfer_status(kStateStarting, port, std::nullopt, std::nullopt);
    auto id = identity::load_identity(cfg.identity_dir);
    if (!id) {
      const std::string error = id.error().to_string();
      set_model_transfer_status(kStateStarting, port, std::nullopt,
                                "worker identity unavailable: " + error);
      log::error(kTransferLog, "model transfer identity unavailable", {{"error", error}});
      co_await rt::sleep(cfg.identity_retry);
      continue;
    }
    // 5. Bind.
    auto acceptor = bind_listener(co_await asio::this_coro::executor, port);
    if (!acceptor) {
      set_model_transfer_status(kStateBindFailed, port, std::nullopt,
                                fmt::format("bind 0.0.0.0:{}: {}", port, acceptor.error()));
      log::error(kTransferLog, "model transfer listener bind failed — retrying in 5s",
                 {{"port", port}, {"error", acceptor.error()}});
      co_await rt::sleep(cfg.bind_retry);
      continue;
    }
    // 6-8. The cells the watcher keeps current, the state, the shared context.
    auto token_cell = std::make_shared<Reloadable<std::string>>(std::move(*token));
    auto node_cell = std::make_shared<Reloadable<std::string>>(id->meta.worker_id);
    set_model_transfer_status(kStateReady, port, port, std::nullopt);
    log::info(kTransferLog, "model transfer listener listening on http://0.0.0.0",
              {{"port", port}});
    auto context = std::make_shared<PeerFilesContext>();
    context->manifest_path = cfg.manifest_path;
    context->token = token_cell;
    context->node_id = node_cell;
    context->pacer = std::make_shared<PeerServePacer>(cfg.clock);
    std::shared_ptr<const PeerFilesContext> shared_context = std::move(context);

    // 9. Accept for ever beside the watcher; aborting the listener ends both.
    auto accept = accept_peer_connections(std::move(*acceptor), limits, std::move(shared_context));
    auto watch = watch_model_transfer_token(cfg.identity_dir, std::move(token_cell),
                                            std::move(node_cell), cfg.watch_interval);
    co_await (std::move(accept) || std::move(watch));
  }
}

rt::Awaitable<void> ModelTransferListenerTask::abort_and_join() {
  rt::Task<void> running;
  {
    std::lock_guard l(m_);
    running = task_;
  }
  co_await running.abort_and_join();
}

rt::Awaitable<void> restart_model_transfer_listener(
    std::shared_ptr<ModelTransferListenerTask> listener,
    std::function<rt::Awaitable<void>()> between) {
  const std::shared_ptr<ModelTransferListenerTask> task = std::move(listener);
  const std::function<rt::Awaitable<void>()> wait = std::move(between);
  co_await task->abort_and_join();
  if (wait) co_await wait();
  task->spawn();
}
TARN_ASIO_FRAME_WARNING_ON

void ModelTransferListenerTask::spawn() {
  std::lock_guard l(m_);
  if (task_.valid() && !task_.is_finished()) return;
  task_ = rt::spawn(run_model_transfer_listener(config_));
}

}  // namespace tarn::gateway
