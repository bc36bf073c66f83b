#include "support/controller/test_controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace tarn::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;
using boost::system::error_code;

// The TLS connection behind one non-template read and write. The HTTP and WebSocket layers
// hand down a new buffer sequence type for nearly every state of their serializers and a new
// handler type for every operation they compose; straight on the TLS stream each pair
// instantiated a TLS operation chain of its own (with its socket operations). Here they all
// meet one erased handler and one buffer, which is all the TLS stream reads or writes anyway:
// the first non-empty buffer of a sequence. The erased handler keeps the handler's executor
// (everything runs on the controller's one io thread) and drops its cancellation slot: no
// operation here is cancelled per operation, only by closing or cancelling the socket.
class TlsConn {
 public:
  using executor_type = asio::any_io_executor;

  // Once the handler is erased, Asio can no longer find its associated executor through its type,
  // so the executor is stored beside it and offered through get_executor.
  struct IoHandler {
    using executor_type = asio::any_io_executor;
    executor_type executor;
    // Move-only, because completion handlers such as those of coroutines can't be copied.
    std::move_only_function<void(error_code, std::size_t)> fn;
    executor_type get_executor() const noexcept { return executor; }
    void operator()(error_code ec, std::size_t n) { fn(ec, n); }
  };

  explicit TlsConn(SslStream&& tls) : tls_(std::move(tls)) {}

  executor_type get_executor() { return tls_.get_executor(); }
  // Beast's get_lowest_layer walks down through next_layer(), which is how stall, drain and kill
  // reach the TCP socket.
  SslStream& next_layer() { return tls_; }
  const SslStream& next_layer() const { return tls_; }

  // Using just one buffer of the sequence is allowed: a "some" operation may move fewer bytes than
  // offered, and the composed operations above call again for the rest.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // The chosen buffer is passed along by value, since a deferred token may start the operation
    // after the caller's sequence object is gone.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { read_some(b, erase(std::move(handler))); },
        token, first_of<asio::mutable_buffer>(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { write_some(b, erase(std::move(handler))); },
        token, first_of<asio::const_buffer>(buffers));
  }

 private:
  template <class Handler>
  IoHandler erase(Handler handler) {
    // Has to be read before the handler is moved away on the next line. A handler without an
    // executor of its own gets the stream's.
    executor_type ex = asio::get_associated_executor(handler, tls_.get_executor());
    return IoHandler{std::move(ex), std::move(handler)};
  }
  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    // A sequence with no bytes in it gives a zero-length buffer, so the operation still runs and
    // completes with 0 bytes.
    return Buffer();
  }
  void read_some(asio::mutable_buffer b, IoHandler handler);
  void write_some(asio::const_buffer b, IoHandler handler);

  SslStream tls_;
};

void TlsConn::read_some(asio::mutable_buffer b, IoHandler handler) {
  tls_.async_read_some(b, std::move(handler));
}
void TlsConn::write_some(asio::const_buffer b, IoHandler handler) {
  tls_.async_write_some(b, std::move(handler));
}

// The WebSocket layer's closing of the connection (found by argument-dependent lookup): TLS
// close_notify, then the socket's.
template <class Handler>
void async_teardown(beast::role_type role, TlsConn& conn, Handler&& handler) {
  beast::async_teardown(role, conn.next_layer(), std::forward<Handler>(handler));
}

// Permessage-deflate is never offered by the controller, so its code is left out.
using WsStream = websocket::stream<TlsConn, false>;

// One queued send. data is the message of a Text or the reason of a Close; code and mode count for
// Close alone, and a Ping uses none of them.
struct Outgoing {
  enum Kind { Text, Ping, Close } kind;
  std::string data;
  std::uint16_t code = 0;
  TestController::CloseMode mode = TestController::CloseMode::Handshake;
};

// A server's Close frame as it travels (unmasked), for the modes that bypass the
// WebSocket layer's closing handshake.
std::string raw_close_frame(std::uint16_t code, std::string_view reason) {
  // For code 1008 (0x03F0) and reason "bye" the frame is 88 05 03 F0 followed by the three
  // letters: the length 5 is the two code bytes plus the reason.
  std::string f;
  f.push_back(static_cast<char>(0x88));  // FIN, opcode Close
  // A control frame carries at most 125 bytes, so 123 are left for the reason and a longer one is
  // cut. That also keeps the length in this single byte.
  f.push_back(static_cast<char>(2 + std::min<std::size_t>(reason.size(), 123)));
  // The code travels in network byte order, high byte first.
  f.push_back(static_cast<char>(code >> 8));
  f.push_back(static_cast<char>(code & 0xff));
  f.append(reason.substr(0, 123));
  return f;
}

// One discovery enrollment request the controller holds.
struct DiscoveryRequest {
  std::string csr;
  std::string claim_secret;
  // Claims made so far with the right secret; claim compares it with the poll counts of the
  // approval.
  std::size_t claims = 0;
};

// One accepted worker connection. The list in Impl, the read loop in upgrade and a running drain
// share ownership, so it outlives whichever of them ends first.
struct Session {
  explicit Session(TlsConn&& s) : ws(std::move(s)) {}
  WsStream ws;
  std::deque<Outgoing> outq;  // io thread only
  // True while a drain coroutine runs. It keeps a second one from starting, because Beast allows
  // one message write at a time on a stream.
  bool writing = false;       // io thread only
  // Guarded by Impl::m.
  std::vector<Frame> frames;
  std::string client_cn;
  // Set by the read loop on an error, by drain after a Close that ends the connection under the
  // WebSocket layer, and by kill().
  bool ended = false;
  // Reading stops after the next frame (guarded by Impl::m).
  bool pause_reading = false;
  // The read loop's reply to pause_reading: no further read will be started.
  bool reading_paused = false;
  // Marks a deliberate stop. The read loop then leaves without recording an end, and drain sends
  // nothing more through the WebSocket layer. It is never cleared.
  bool stalled = false;  // io thread only
};

std::string common_name(X509* cert) {
  if (!cert) return {};
  // Starts out empty, so a subject without a common name gives an empty string. Longer names are
  // cut to 255 characters.
  char buf[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

}  // namespace

// Members are destroyed in reverse order, so the sockets and the work guard must stay declared
// after the io_context they use.
struct TestController::Impl {
  // Unchanged once the constructor has finished, which is why the io thread reads it without the
  // lock.
  Options options;
  TestCa ca;
  asio::io_context io;
  // kill() can leave the io thread without pending work; without this guard run() would
  // return and revive() would wait forever for a thread that is gone.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  // Responses per request path; each one is used once, in the order it was queued.
  std::map<std::string, std::deque<ScriptedResponse>> scripts;
  // Replacements for single fields of the enrollment and renewal answers. An unset one leaves the
  // true value in place.
  std::optional<std::string> enroll_ca, enroll_pin, enroll_not_after, renew_not_after;
  unsigned enroll_status = 200;  // guarded by m
  std::vector<HttpRecord> requests;
  // Sessions are only added, even after they end, so an index a test holds keeps meaning the same
  // connection.
  std::vector<std::shared_ptr<Session>> sessions;
  int worker_seq = 0;
  bool stall_new = false;                           // guarded by m
  DiscoveryApproval approval;                       // guarded by m
  std::map<std::string, DiscoveryRequest> pending;  // guarded by m
  int request_seq = 0;                              // guarded by m
  AnnounceOptions announce;                         // guarded by m
  std::vector<std::string> queries;                 // guarded by m
  asio::ip::udp::socket udp{io};

  explicit Impl(Options o) : options(std::move(o)) {
    // The server's certificate may come from a foreign CA, to be refused by a client that trusts
    // the usual one.
    const TestCa& server_ca = options.foreign_server_ca ? *options.foreign_server_ca : ca;
    IssuedCert server = server_ca.issue_server();
    std::string chain = server.cert_pem;
    if (options.chain_includes_ca) chain += server_ca.cert_pem();
    tls.use_certificate_chain(asio::buffer(chain));
    tls.use_private_key(asio::buffer(server.key_pem), asio::ssl::context::pem);
    // Client certificates are checked against the controller's own CA even when the server
    // certificate comes from a foreign one.
    tls.add_certificate_authority(asio::buffer(ca.cert_pem()));
    // Without this OpenSSL completes a leaf-only chain from the trust store on its own.
    if (!options.chain_includes_ca) SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_NO_AUTO_CHAIN);
    // Ask for a client certificate, but let enrollment in without one.
    tls.set_verify_mode(asio::ssl::verify_peer);
    // Before the thread starts, so the port is known when the constructor returns. The accept
    // coroutine is only queued here and begins once run() does.
    listen(0);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // Must come before the join: the work guard keeps run() from returning by itself.
    io.stop();
    if (thread.joinable()) thread.join();
  }

  void notify() { cv.notify_all(); }

  // Called before the io thread exists or, by revive(), on that thread, so no two threads touch
  // the acceptor at once.
  void listen(std::uint16_t on_port) {
    acceptor.open(tcp::v4());
    // Lets revive() bind the old port again while earlier connections still linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), on_port));
    acceptor.listen();
    // Read back because port 0 lets the kernel choose one.
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  // Runs fn on the io thread and waits for it.
  template <class F>
  void on_io(F fn) {
    // Must not be called on the io thread, which would wait for itself. Capturing by reference
    // works because the caller's frame stays until the work is done.
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Stops the session's reading by cancelling its pending socket operations; the
  // connection stays open.
  void stall(const std::shared_ptr<Session>& s) {
    // Set before the cancel, so the read that fails because of it finds the flag and doesn't
    // report the session as ended.
    s->stalled = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(s->ws).cancel(ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor in kill() ends the loop this way; listen() starts a new one.
      if (ec) co_return;
      // A coroutine per connection, so a slow handshake doesn't hold up the next accept.
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    SslStream stream(std::move(sock), tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    X509* peer = SSL_get0_peer_certificate(stream.native_handle());
    // The verify result is also X509_V_OK when no certificate was sent, so the presence of one has
    // to be tested too.
    const bool client_ok = peer && SSL_get_verify_result(stream.native_handle()) == X509_V_OK;
    const std::string cn = client_ok ? common_name(peer) : std::string();

    TlsConn conn(std::move(stream));
    // Lives across requests, since a read may already hold the start of the next one on a
    // kept-alive connection.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles one message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      // A body over 1 MiB (1,048,576 bytes) makes the read fail, and the connection ends without
      // an answer.
      parser.body_limit(1 << 20);
      co_await http::async_read(conn, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      const std::string path(req.target());
      // The connection leaves this loop for good. Upgrades are not recorded in requests, so
      // request_count doesn't count them.
      if (websocket::is_upgrade(req)) {
        co_await upgrade(std::move(conn), std::move(req), client_ok, cn);
        co_return;
      }
      {
        std::lock_guard l(m);
        // Recorded before the answer is made, so wait_for_requests can return while the client is
        // still waiting for its response.
        requests.push_back({std::string(req.method_string()), path, req.body(), client_ok});
      }
      notify();
      http::response<http::string_body> res = answer(req, path, client_ok);
      res.version(11);
      res.keep_alive(req.keep_alive());
      // Works out Content-Length from the body, so it has to follow the last change to it.
      res.prepare_payload();
      co_await http::async_write(conn, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) break;
    }
    co_await conn.next_layer().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  http::response<http::string_body> json_response(unsigned status, const boost::json::value& v) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = boost::json::serialize(v);
    return res;
  }

  // A scripted response matches by path alone, whatever the method or body. Without one, anything
  // but POST gets 405, even on an unknown path.
  http::response<http::string_body> answer(const http::request<http::string_body>& req,
                                           const std::string& path, bool client_ok) {
    std::optional<ScriptedResponse> scripted;
    {
      std::lock_guard l(m);
      auto it = scripts.find(path);
      if (it != scripts.end() && !it->second.empty()) {
        // Moved out under the lock and used after it is released, so a response is handed out once
        // and its hook doesn't run with m held.
        scripted = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    if (scripted) {
      // Runs on the io thread with m free. It may call script() or the setters, but a call that
      // goes through on_io, such as kill(), would wait for this very thread.
      if (scripted->before_answer) scripted->before_answer();
      http::response<http::string_body> res{static_cast<http::status>(scripted->status), 11};
      for (auto& [k, v] : scripted->headers) res.set(k, v);
      // Padding in headers of at most 16 KiB each, as real servers would send them.
      for (std::size_t left = scripted->header_padding, i = 0; left > 0; ++i) {
        const std::size_t n = std::min<std::size_t>(left, 16 * 1024);
        res.set(fmt::format("X-Pad-{}", i), std::string(n, 'a'));
        left -= n;
      }
      res.body() = scripted->body;
      return res;
    }
    // Parsing with an error code keeps a malformed body from throwing. Every field then reads as
    // empty, so bad JSON sent to /enroll ends as 401 invalid_token.
    boost::system::error_code ec;
    auto body = boost::json::parse(req.body(), ec);
    const boost::json::object* o = (!ec && body.is_object()) ? &body.get_object() : nullptr;
    auto str = [&](const char* key) -> std::string {
      if (!o) return {};
      auto* v = o->if_contains(key);
      return (v && v->is_string()) ? std::string(v->get_string()) : std::string();
    };
    auto error = [&](unsigned status, std::string_view code) {
      return json_response(status, {{"error", {{"code", code}}}});
    };
    if (req.method() != http::verb::post) return error(405, "method_not_allowed");
    if (path == "/enroll") {
      // The same derivation as token(), so a test enrolls with what that returns.
      if (str("token") != make_enrollment_token(ca.pin())) return error(401, "invalid_token");
      return issue(str("csr"));
    }
    if (path == "/enroll/discovery") return discovery_enroll(str("csr"));
    // The size test demands an id and keeps the subtraction below from wrapping.
    // "/enroll/requests/req-1/claim" has 28 characters, less 17 and 6, which leaves the 5 of
    // "req-1". "/enroll/requests/claim" matches prefix and suffix over a shared slash, but its 22
    // characters are not more than 23, so it gets 404.
    if (path.starts_with(kClaimPrefix) && path.ends_with(kClaimSuffix) &&
        path.size() > kClaimPrefix.size() + kClaimSuffix.size()) {
      return claim(
          path.substr(kClaimPrefix.size(), path.size() - kClaimPrefix.size() - kClaimSuffix.size()),
          str("claim_secret"));
    }
    if (path == "/renew") {
      if (!client_ok) return error(401, "client_certificate_required");
      IssuedCert issued = sign(str("csr"));
      if (issued.cert_pem.empty()) return error(400, "bad_csr");
      std::lock_guard l(m);
      boost::json::object r;
      r["certificate"] = issued.cert_pem;
      // Changes only the reported date; the certificate keeps its own.
      r["not_after"] = renew_not_after.value_or(issued.not_after);
      return json_response(200, r);
    }
    return error(404, "not_found");
  }

  static constexpr std::string_view kClaimPrefix = "/enroll/requests/";
  static constexpr std::string_view kClaimSuffix = "/claim";

  // The chain /enroll and /renew answer for a request (an empty cert_pem when it is bad).
  IssuedCert sign(const std::string& csr) const {
    // Without an intermediate the controller's CA signs directly and the answer holds the leaf
    // alone.
    if (!options.issuing_intermediate_validity) {
      return ca.sign_csr(csr, options.client_cert_validity, options.client_cert_not_before);
    }
    // A new intermediate is made for each request, so two certificates don't share an issuer key
    // by way of this object.
    const TestCa issuer = ca.issue_intermediate(
        "issuing CA", {}, *options.issuing_intermediate_validity, -std::chrono::hours(24 * 30));
    IssuedCert issued =
        issuer.sign_csr(csr, options.client_cert_validity, options.client_cert_not_before);
    // The leaf comes first and its issuer after it, the order TLS expects. Appending to a failed
    // result would hide the empty cert_pem by which callers recognise a bad request.
    if (!issued.cert_pem.empty()) issued.cert_pem += issuer.cert_pem();
    return issued;
  }

  // The answer of an accepted enrollment: a client certificate for the request.
  http::response<http::string_body> issue(const std::string& csr) {
    IssuedCert issued = sign(csr);
    if (issued.cert_pem.empty()) return json_response(400, {{"error", {{"code", "bad_csr"}}}});
    std::lock_guard l(m);
    boost::json::object r;
    // Counted after the signing, so a bad CSR uses up no number and the first worker is worker-1.
    r["worker_id"] = fmt::format("worker-{}", ++worker_seq);
    r["org_id"] = "org-test";
    r["role"] = "worker";
    r["certificate"] = issued.cert_pem;
    // A replaced CA or pin changes only what the worker is told; the certificate is still signed
    // under the real CA.
    r["ca"] = enroll_ca.value_or(ca.cert_pem());
    r["spki_pin"] = enroll_pin.value_or(ca.pin());
    r["not_after"] = enroll_not_after.value_or(issued.not_after);
    // The configured status applies to this successful answer alone. The body stays complete, and
    // errors keep their own codes.
    return json_response(enroll_status, r);
  }

  http::response<http::string_body> discovery_enroll(const std::string& csr) {
    std::string id, secret;
    {
      std::lock_guard l(m);
      if (!approval.automatic) {
        // The first held request becomes req-1 with claim-secret-1. Its CSR isn't looked at yet,
        // so a bad one shows up as 400 only when an approved claim is answered.
        ++request_seq;
        id = fmt::format("req-{}", request_seq);
        secret = fmt::format("claim-secret-{}", request_seq);
        pending[id] = DiscoveryRequest{csr, secret, 0};
      }
    }
    // issue() takes the lock itself.
    if (id.empty()) return issue(csr);
    boost::json::object r;
    r["request_id"] = id;
    r["claim_secret"] = secret;
    r["status"] = "pending";
    r["expires_at"] = "2099-01-01T00:00:00Z";
    std::lock_guard l(m);
    r["spki_pin"] = enroll_pin.value_or(ca.pin());
    return json_response(202, r);
  }

  http::response<http::string_body> claim(const std::string& id, const std::string& secret) {
    std::string csr;
    {
      std::lock_guard l(m);
      auto it = pending.find(id);
      if (it == pending.end()) return json_response(404, {{"error", {{"code", "not_found"}}}});
      DiscoveryRequest& req = it->second;
      // A wrong secret returns before the count, so it doesn't bring the request closer to its
      // outcome.
      if (req.claim_secret != secret) {
        return json_response(403, {{"error", {{"code", "bad_claim_secret"}}}});
      }
      // n is the number of earlier polls. With pending_polls 2 and approved_polls 1, the first two
      // answer "pending", the third "approved", and the fourth gets the outcome.
      const std::size_t n = req.claims++;
      auto status = [&](std::string_view text) {
        boost::json::object r;
        r["status"] = text;
        if (approval.reason) {
          r["reason"] = *approval.reason;
        } else {
          r["reason"] = nullptr;
        }
        return json_response(202, r);
      };
      if (n < approval.pending_polls) return status("pending");
      if (n < approval.pending_polls + approval.approved_polls) return status("approved");
      // A rejected or expired request stays in the map, so further polls repeat that status while
      // the approval is unchanged.
      switch (approval.outcome) {
        case DiscoveryApproval::Outcome::Reject:
          return status("rejected");
        case DiscoveryApproval::Outcome::Expire:
          return status("expired");
        case DiscoveryApproval::Outcome::Approve:
          break;
      }
      // Copied before the erase, which destroys req. With the entry gone the certificate is given
      // out once, and a later claim gets 404.
      csr = req.csr;
      pending.erase(it);
    }
    return issue(csr);
  }

  // Called with m held, since a refers to the shared announce options.
  boost::json::object announce_of(const AnnounceOptions& a) const {
    boost::json::object r;
    r["v"] = 2;
    r["kind"] = "tarnwell.announce";
    r["cluster"] = a.cluster;
    r["host"] = a.host.value_or("127.0.0.1");
    r["mtls_port"] = port;
    r["spki_pin"] = a.spki_pin.value_or(ca.pin());
    r["enrollment_mode"] = a.enrollment_mode;
    r["enrollment_expires_at"] = nullptr;
    return r;
  }

  // Answers every version-2 query for the announced cluster, from the bound address, so a
  // directed probe accepts the answer.
  asio::awaitable<void> discovery_loop() {
    std::array<char, 4096> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await udp.async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the socket ends the loop; other receive errors are skipped so that one of them
      // doesn't silence the responder.
      if (ec == asio::error::operation_aborted || !udp.is_open()) co_return;
      if (ec) continue;
      const std::string text(buf.data(), n);
      std::optional<std::string> reply;
      {
        std::lock_guard l(m);
        // Every datagram is kept, including malformed ones and those left unanswered because the
        // responder is silent.
        queries.push_back(text);
        auto v = boost::json::parse(text, ec);
        const boost::json::object* q = (!ec && v.is_object()) ? &v.get_object() : nullptr;
        auto member = [&](const char* key) { return q ? q->if_contains(key) : nullptr; };
        // Each member's type is tested before its value is read. A query of another version, kind
        // or cluster is recorded but gets no reply.
        const bool ours = q && member("kind") && member("kind")->is_string() &&
                          member("kind")->get_string() == "tarnwell.query" && member("v") &&
                          member("v")->is_int64() && member("v")->get_int64() == 2 &&
                          member("cluster") && member("cluster")->is_string() &&
                          member("cluster")->get_string() == announce.cluster;
        if (ours && !announce.silent) reply = boost::json::serialize(announce_of(announce));
      }
      cv.notify_all();
      if (reply) udp.send_to(asio::buffer(*reply), from, 0, ec);
    }
  }

  // The parameters are taken by value: a coroutine holding references could outlive what they
  // refer to while it is suspended.
  asio::awaitable<void> upgrade(TlsConn stream, http::request<http::string_body> req,
                                bool client_ok, std::string cn) {
    boost::system::error_code ec;
    // A configured status wins over the checks; then a wrong path gives 404, and a missing or
    // unverified client certificate 403.
    std::optional<unsigned> refuse = options.upgrade_status;
    if (!refuse && req.target() != "/ws/worker") refuse = 404;
    if (!refuse && !client_ok) refuse = 403;
    if (refuse) {
      http::response<http::string_body> res{static_cast<http::status>(*refuse), 11};
      res.body() = "upgrade refused";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_await stream.next_layer().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    auto s = std::make_shared<Session>(std::move(stream));
    // Written before the session is published in the list, so it needs no lock here.
    s->client_cn = std::move(cn);
    // The stream stores this callback and the session owns the stream, so a shared_ptr here would
    // be a cycle that keeps the session alive for good.
    s->ws.control_callback([this, w = std::weak_ptr<Session>(s)](websocket::frame_type kind,
                                                                 beast::string_view payload) {
      auto sp = w.lock();
      // Close frames are left to the read loop, which has their code and reason; recording them
      // here as well would count them twice.
      if (!sp || kind == websocket::frame_type::close) return;
      std::lock_guard l(m);
      sp->frames.push_back({kind == websocket::frame_type::ping ? FrameKind::Ping : FrameKind::Pong,
                            std::string(payload)});
      cv.notify_all();
    });
    // A failed handshake returns before the session is listed, so wait_for_sessions counts only
    // completed upgrades.
    co_await s->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    bool stall_now = false;
    {
      std::lock_guard l(m);
      sessions.push_back(s);
      stall_now = stall_new;
    }
    notify();
    // The session counts as open but no read is ever started, so the worker's pings get no pong.
    // The list keeps the connection alive after this return.
    if (stall_now) {
      s->stalled = true;
      co_return;
    }
    beast::flat_buffer buf;
    for (;;) {
      // async_read appends to the buffer, so without this a frame would begin with the previous
      // one's bytes.
      buf.clear();
      co_await s->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec && s->stalled) co_return;
      // Taken after the read has completed and released at the end of each round. It must never be
      // held across a co_await, which would block test threads and the callback above.
      std::lock_guard l(m);
      if (ec) {
        // Only a proper Close gives this error. A dropped connection ends the session without a
        // Close frame in the list.
        if (ec == websocket::error::closed) {
          s->frames.push_back(
              {FrameKind::Close,
               std::string(s->ws.reason().reason.data(), s->ws.reason().reason.size()),
               static_cast<std::uint16_t>(s->ws.reason().code)});
        }
        s->ended = true;
        cv.notify_all();
        break;
      }
      s->frames.push_back({s->ws.got_text() ? FrameKind::Text : FrameKind::Binary,
                           beast::buffers_to_string(buf.data())});
      cv.notify_all();
      // Leaves the loop with no read pending, so the WebSocket layer stays usable for writes.
      if (s->pause_reading) {
        // Set after the notify but still under m: a woken waiter can't test its condition before
        // the lock is released, and then it sees the flag.
        s->reading_paused = true;
        break;
      }
    }
  }

  // Writes are serialised per session on the io thread.
  void enqueue(std::shared_ptr<Session> s, Outgoing out) {
    // May be called from any thread. Posting keeps the order of one caller's sends and leaves outq
    // to the io thread, which is why it has no lock.
    asio::post(io, [this, s, out = std::move(out)]() mutable {
      s->outq.push_back(std::move(out));
      // A drain already running picks the new entry up in its loop.
      if (!s->writing) {
        s->writing = true;
        asio::co_spawn(io, drain(s), asio::detached);
      }
    });
  }

  asio::awaitable<void> drain(std::shared_ptr<Session> s) {
    // A stalled session still sends the Close frames that go under the WebSocket layer:
    // a controller that reads nothing can still refuse a node.
    const auto may_send = [&s] {
      const Outgoing& next = s->outq.front();
      return !s->stalled ||
             (next.kind == Outgoing::Close && next.mode != TestController::CloseMode::Handshake);
    };
    while (!s->outq.empty() && may_send()) {
      // Moved into the coroutine's frame, so the bytes stay valid until the asynchronous write is
      // done.
      Outgoing out = std::move(s->outq.front());
      s->outq.pop_front();
      boost::system::error_code ec;
      switch (out.kind) {
        case Outgoing::Text:
          s->ws.text(true);
          co_await s->ws.async_write(asio::buffer(out.data),
                                     asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Ping:
          co_await s->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Close:
          // This branch leaves ended alone; the read loop sets it when its read fails with the
          // close.
          if (out.mode == CloseMode::Handshake) {
            co_await s->ws.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data),
                asio::redirect_error(asio::use_awaitable, ec));
            break;
          }
          {
            // Stop the WebSocket layer first so that nothing answers the worker's reply,
            // then write the frame under it, on the TLS stream.
            stall(s);
            std::string frame;
            // An empty Ping: 0x89 is FIN with opcode Ping, then length 0. The explicit size is
            // needed because the string holds a zero byte. Ping and Close go out in one write.
            if (out.mode == CloseMode::PingReset) frame = std::string("\x89\x00", 2);
            frame += raw_close_frame(out.code, out.data);
            // Still encrypted, as next_layer is the TLS connection, but the WebSocket layer
            // doesn't know that a Close was sent.
            co_await asio::async_write(s->ws.next_layer(), asio::buffer(frame),
                                       asio::redirect_error(asio::use_awaitable, ec));
            auto& sock = beast::get_lowest_layer(s->ws);
            // The TCP connection goes without a TLS close_notify, so the worker sees it cut off.
            if (out.mode == CloseMode::DropTcp) {
              sock.shutdown(tcp::socket::shutdown_both, ec);
              sock.close(ec);
            } else if (out.mode == CloseMode::Reset || out.mode == CloseMode::PingReset) {
              // A zero linger makes the close send a reset instead of a FIN.
              sock.set_option(asio::socket_base::linger(true, 0), ec);
              sock.close(ec);
            }
            std::lock_guard l(m);
            // NoReply keeps the socket open, so the session doesn't count as ended.
            s->ended = out.mode != CloseMode::NoReply;
            cv.notify_all();
          }
          break;
      }
    }
    // Nothing suspends between the last look at the queue and this line, so on the single io
    // thread no enqueue can slip in between and be left without a drain.
    s->writing = false;
  }

  // Null when there is no such session; callers turn that into an empty result or do nothing.
  // kLast means the newest at the time of the call.
  std::shared_ptr<Session> session(std::size_t i) const {
    std::lock_guard l(m);
    if (sessions.empty()) return nullptr;
    if (i == kLast) return sessions.back();
    return i < sessions.size() ? sessions[i] : nullptr;
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    // The predicate runs with m held, so it must read the state directly; calling session() or
    // frames() from it would lock m a second time. After a timeout the result is the predicate's
    // last value.
    std::unique_lock l(m);
    return cv.wait_for(l, limit, pred);
  }
};

TestController::TestController() : TestController(Options{}) {}
TestController::TestController(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
TestController::~TestController() = default;

std::uint16_t TestController::port() const {
  return impl_->port;
}
std::string TestController::url() const {
  return fmt::format("wss://127.0.0.1:{}", impl_->port);
}
const TestCa& TestController::ca() const {
  return impl_->ca;
}
std::string TestController::pin() const {
  return impl_->ca.pin();
}
std::string TestController::token() const {
  return make_enrollment_token(impl_->ca.pin());
}

void TestController::script(const std::string& path, ScriptedResponse response) {
  std::lock_guard l(impl_->m);
  impl_->scripts[path].push_back(std::move(response));
}
void TestController::set_enroll_ca_pem(std::string pem) {
  std::lock_guard l(impl_->m);
  impl_->enroll_ca = std::move(pem);
}
void TestController::set_enroll_spki_pin(std::string pin) {
  std::lock_guard l(impl_->m);
  impl_->enroll_pin = std::move(pin);
}
void TestController::set_enroll_status(unsigned status) {
  std::lock_guard l(impl_->m);
  impl_->enroll_status = status;
}
void TestController::set_enroll_not_after(std::string not_after) {
  std::lock_guard l(impl_->m);
  impl_->enroll_not_after = std::move(not_after);
}
void TestController::set_renew_not_after(std::string not_after) {
  std::lock_guard l(impl_->m);
  impl_->renew_not_after = std::move(not_after);
}
// A copy, since the io thread may add records as soon as the lock is released.
std::vector<HttpRecord> TestController::requests() const {
  std::lock_guard l(impl_->m);
  return impl_->requests;
}
std::size_t TestController::request_count(const std::string& path) const {
  std::lock_guard l(impl_->m);
  std::size_t n = 0;
  for (const auto& r : impl_->requests) n += r.path == path;
  return n;
}
// count is the total since the controller started, not since this call: after one earlier /renew,
// waiting for the next takes 2.
bool TestController::wait_for_requests(const std::string& path, std::size_t count,
                                       std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->requests) n += r.path == path;
    return n >= count;
  });
}

void TestController::set_discovery_approval(DiscoveryApproval approval) {
  std::lock_guard l(impl_->m);
  impl_->approval = std::move(approval);
}
std::uint16_t TestController::start_discovery_responder(AnnounceOptions options,
                                                        std::uint16_t port) {
  // Set first, so the loop has the right announcement from its first query on.
  set_announce(std::move(options));
  std::uint16_t bound = 0;
  impl_->on_io([&] {
    auto& udp = impl_->udp;
    // Only the first call binds. Later ones change the announcement and return the port already in
    // use, whatever port they ask for; 0 lets the kernel pick.
    if (!udp.is_open()) {
      udp.open(asio::ip::udp::v4());
      udp.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      asio::co_spawn(impl_->io, impl_->discovery_loop(), asio::detached);
    }
    bound = udp.local_endpoint().port();
  });
  return bound;
}
void TestController::set_announce(AnnounceOptions options) {
  std::lock_guard l(impl_->m);
  impl_->announce = std::move(options);
}
std::vector<std::string> TestController::discovery_queries() const {
  std::lock_guard l(impl_->m);
  return impl_->queries;
}

std::size_t TestController::session_count() const {
  std::lock_guard l(impl_->m);
  return impl_->sessions.size();
}
bool TestController::wait_for_sessions(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->sessions.size() >= count; });
}
std::vector<Frame> TestController::frames(std::size_t session) const {
  auto s = impl_->session(session);
  if (!s) return {};
  std::lock_guard l(impl_->m);
  return s->frames;
}
bool TestController::wait_for_frames(std::size_t count, std::chrono::milliseconds limit,
                                     std::size_t session) const {
  // kLast is looked up again on each check, so a session that opens during the wait is the one
  // tested. Any other index must exist once there is a session, since at() throws otherwise.
  return impl_->wait(limit, [&] {
    if (impl_->sessions.empty()) return false;
    auto& s = session == kLast ? impl_->sessions.back() : impl_->sessions.at(session);
    return s->frames.size() >= count;
  });
}
std::string TestController::client_common_name(std::size_t session) const {
  auto s = impl_->session(session);
  if (!s) return {};
  std::lock_guard l(impl_->m);
  return s->client_cn;
}
// Returns before anything is sent, and does nothing when there is no such session.
void TestController::send_text(std::string text, std::size_t session) {
  if (auto s = impl_->session(session)) impl_->enqueue(s, {Outgoing::Text, std::move(text)});
}
void TestController::send_ping(std::size_t session) {
  if (auto s = impl_->session(session)) impl_->enqueue(s, {Outgoing::Ping, {}});
}
// Only queues the close; wait_for_session_end tells when the session is over. With NoReply the
// sending itself doesn't end it.
void TestController::close_session(std::uint16_t code, std::string reason, std::size_t session,
                                   CloseMode mode) {
  if (auto s = impl_->session(session)) {
    impl_->enqueue(s, {Outgoing::Close, std::move(reason), code, mode});
  }
}
void TestController::send_message(std::string_view type, std::string_view payload_json,
                                  std::optional<std::string> request_id, std::size_t session) {
  boost::json::object o;
  o["type"] = type;
  if (request_id) o["requestId"] = *request_id;
  // payload_json has to be valid JSON: parse throws on anything else, and then nothing is sent.
  o["payload"] = boost::json::parse(payload_json);
  o["timestamp"] =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  send_text(boost::json::serialize(o), session);
}
// Waits for the io thread, so on return the flag is set and no new message starts through the
// WebSocket layer.
void TestController::stall_session(std::size_t session) {
  if (auto s = impl_->session(session)) impl_->on_io([&] { impl_->stall(s); });
}
bool TestController::pause_reading(std::chrono::milliseconds limit, std::size_t session) {
  auto s = impl_->session(session);
  if (!s) return false;
  {
    std::lock_guard l(impl_->m);
    // The read already pending isn't interrupted, so the worker has to send one more frame within
    // the limit for this to succeed. The flag stays set after a timeout, and a later frame still
    // stops the reading.
    s->pause_reading = true;
  }
  return impl_->wait(limit, [&] { return s->reading_paused; });
}
// Applies to upgrades completed from now on; open sessions go on reading.
void TestController::set_stall_new_sessions(bool stall) {
  std::lock_guard l(impl_->m);
  impl_->stall_new = stall;
}
void TestController::kill() {
  // The acceptor closes first, so a worker that reconnects is refused until revive(). The UDP
  // responder isn't touched and goes on answering.
  impl_->on_io([&] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    std::lock_guard l(impl_->m);
    for (auto& s : impl_->sessions) {
      auto& sock = beast::get_lowest_layer(s->ws);
      // An abortive close (RST), as the kernel does for a process that died.
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
      // Makes the aborted read leave without recording anything and keeps drain off the closed
      // stream. As the read loop then skips it, ended has to be set here.
      s->stalled = true;
      s->ended = true;
    }
    impl_->cv.notify_all();
  });
}
void TestController::revive() {
  // The same port, so the url() a worker already has stays good. Call it after kill(): opening an
  // acceptor that is still open throws.
  impl_->on_io([&] { impl_->listen(impl_->port); });
}
bool TestController::session_ended(std::size_t session) const {
  auto s = impl_->session(session);
  std::lock_guard l(impl_->m);
  return s && s->ended;
}
bool TestController::wait_for_session_end(std::chrono::milliseconds limit,
                                          std::size_t session) const {
  // Looked up once, so kLast stays the session that is newest now even if the worker reconnects
  // during the wait. Without a session the answer is false at once.
  auto s = impl_->session(session);
  if (!s) return false;
  return impl_->wait(limit, [&] { return s->ended; });
}

}  // namespace tarn::test
