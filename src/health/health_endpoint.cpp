/*
 * Serves a small JSON health answer on a TCP port and gives that port up to a replacement on
 * request. run_health_endpoint binds, then races each accept against the yield signal and spawns
 * one task per connection; a semaphore permit taken before the accept travels with the socket and
 * limits how many are served at once. When the yield is raised it closes the listener, waits for
 * the signal to be disarmed and binds again. HealthYieldSignal must be armed before a request has
 * any effect, and disarming clears both of its flags.
 */
#include "health/health_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/http_wire.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace tarn::health {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kEndpointLog = "health";
constexpr std::size_t kReadBufferBytes = 1024;
constexpr std::chrono::milliseconds kFirstAcceptBackoff{50};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{5000};

constexpr std::string_view kWorkerBody = R"({"status":"healthy","mode":"worker"})";
constexpr std::string_view kAwaitingBody = R"({"status":"healthy","mode":"awaiting_enrollment"})";
constexpr std::string_view kExplicitTokenBody =
    R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";

// Makes an operation return its error code as a value, so a failed read, write or accept does not
// throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Accepted {
  boost::system::error_code ec;
  tcp::socket socket;
  rt::Semaphore::Permit permit;
};

// One request: read once (the request is not parsed; a failed or empty read counts as a
// request), answer, close. A client silent past the deadline is dropped unanswered, so a
// stalled peer cannot hold a slot for long.
rt::Awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<rt::Semaphore> slots,
                                     rt::Semaphore::Permit permit, HealthStatus* status,
                                     std::chrono::milliseconds deadline) {
  // The permit is given back before the semaphore it belongs to can go: both move into
  // locals, destroyed in reverse order (g++ 12 does not keep the parameters' order).
  const std::shared_ptr<rt::Semaphore> keep_slots = std::move(slots);
  rt::Semaphore::Permit held = std::move(permit);
  beast::tcp_stream stream(std::move(socket));
  std::array<char, kReadBufferBytes> buf;
  stream.expires_after(deadline);
  auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(buf), kTuple);
  (void)n;
  if (read_ec == beast::error::timeout) co_return;

  // Built after the read, so the answer shows the state at reply time, not at connect time.
  const std::string body = health_body(*status);
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::content_length, std::to_string(body.size()));
  res.set(http::field::connection, "close");
  res.body() = body;
  // Sets a fresh deadline, so the write gets the full time however long the read took.
  stream.expires_after(deadline);
  // asio::buffer only refers to the text, so the string must be a local that lives until the write
  // has finished.
  const std::string response_text = core::http_wire_text(res);
  auto [write_ec, written] =
      co_await asio::async_write(stream, asio::buffer(response_text), kTuple);
  (void)write_ec;
  (void)written;
  boost::system::error_code ignored;
  // Ends the sending side before closing; errors are ignored because the peer may already be gone.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

rt::Awaitable<Accepted> accept_next(tcp::acceptor& acceptor, rt::Semaphore& slots) {
  // The slot comes before the accept: with all slots taken, no further connection is accepted
  // until a serving task ends.
  auto permit = co_await slots.acquire();
  auto [ec, socket] = co_await acceptor.async_accept(kTuple);
  // Cancellation (an abort, or the yield winning the race) is not an accept failure.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return Accepted{ec, std::move(socket), std::move(permit)};
}

// Returns once the flag is raised. A wake can also come from a change that leaves it down, such as
// arm, so the flag is read again after each one.
rt::Awaitable<void> wait_yield(const HealthYield& yield) {
  if (!yield.raised || !yield.wait_raised) {
    // Never raised: wait until cancelled.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    // A timer set to the largest time point ends in practice only by cancellation, which is how
    // the accept winning the race stops it.
    co_await forever.async_wait(asio::use_awaitable);
    co_return;
  }
  while (!yield.raised()) co_await yield.wait_raised();
}

// The resolved addresses of host:port, tried in order; the first that binds is used.
rt::Awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(const std::string& host,
                                                                       std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // The port is passed as digits, and numeric_service keeps the resolver from looking it up as a
  // service name.
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        tcp::resolver::numeric_service, kTuple);
  if (rec) co_return std::unexpected(rec.message());
  if (results.empty()) co_return std::unexpected(std::string("could not resolve to any address"));
  std::string last_error;
  for (const auto& entry : results) {
    // Each address gets a new acceptor, and a failed one closes as it leaves scope. The steps
    // below run only while `ec` is clear, so it keeps the first failure for this address.
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
    last_error = ec.message();
  }
  // Only the error of the last address tried is reported.
  co_return std::unexpected(last_error);
}

}  // namespace

// A protocol mismatch outranks the mode. It shows in the body alone: serve_connection answers 200
// even when the status is "degraded".
std::string health_body(HealthStatus& status) {
  if (auto mismatch = status.protocol_mismatch()) {
    json::Object o;
    o["status"] = "degraded";
    o["mode"] = "protocol_mismatch";
    o["expected_revision"] = mismatch->expected_revision;
    o["received_revision"] = mismatch->received_revision;
    return json::write(o);
  }
  switch (status.mode()) {
    case HealthMode::AwaitingEnrollment: {
      // Read once, so the test and the printed number agree: 0 or 1 gives the plain awaiting body,
      // and 3 gives "controller_count":3.
      const std::uint64_t count = status.controller_count();
      if (count < 2) return std::string(kAwaitingBody);
      return fmt::format(
          R"({{"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":{}}})",
          count);
    }
    case HealthMode::ExplicitTokenRequired:
      return std::string(kExplicitTokenBody);
    default:
      return std::string(kWorkerBody);
  }
}

std::string health_response(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

HealthYieldSignal& HealthYieldSignal::global() {
  // Never destroyed: a task parked on it at exit holds runtime objects that are gone by the
  // time static destructors run.
  static auto* signal = new HealthYieldSignal;
  return *signal;
}

// Two tasks wait on the signal (the controller link and the endpoint): every change wakes
// all present waiters and stores nothing. Each waiter takes its place among them before it
// reads the flags, so a change between its read and its wait is never lost.
void HealthYieldSignal::wake() {
  notify_.notify_waiters();
}

void HealthYieldSignal::arm() {
  // The flag is stored before the wake, so that a woken waiter finds the new value.
  armed_.store(true, std::memory_order_release);
  wake();
}

// Ends a handover: waiters in wait_disarmed return, which lets the endpoint bind its port again.
void HealthYieldSignal::disarm() {
  armed_.store(false, std::memory_order_release);
  raised_.store(false, std::memory_order_release);
  wake();
}

void HealthYieldSignal::request() {
  // A request while unarmed leaves no trace; arming later does not bring it back.
  if (!armed()) return;
  raised_.store(true, std::memory_order_release);
  wake();
}

// Returns at once if the yield is already raised, otherwise after a single wake of whatever cause,
// so the caller has to check the flag again.
rt::Awaitable<void> HealthYieldSignal::changed() {
  auto ticket = notify_.enroll(co_await asio::this_coro::executor);
  if (raised()) co_return;
  co_await ticket.wait();
}

// Loops because a wake from request or arm leaves the signal armed.
rt::Awaitable<void> HealthYieldSignal::wait_disarmed() {
  for (;;) {
    auto ticket = notify_.enroll(co_await asio::this_coro::executor);
    if (!armed()) co_return;
    co_await ticket.wait();
  }
}

// The callbacks capture `this`, so the signal must outlive each HealthYield made from it.
HealthYield HealthYieldSignal::as_yield() {
  HealthYield y;
  y.raised = [this] { return raised(); };
  y.wait_raised = [this] { return changed(); };
  y.wait_disarmed = [this] { return wait_disarmed(); };
  return y;
}

void request_health_yield() {
  HealthYieldSignal::global().request();
}

// Completes when the signal is not armed, at once if it never was; it does not wait for the yield
// to be raised.
rt::Awaitable<void> wait_for_health_yield() {
  return HealthYieldSignal::global().wait_disarmed();
}

rt::Awaitable<void> run_health_endpoint(HealthEndpointOptions options) {
  bool retry_mode = options.retry_mode;
  // At least one slot, since with none the first acquire would wait forever. Shared ownership lets
  // connection tasks outlive this coroutine.
  auto slots = std::make_shared<rt::Semaphore>(std::max<std::size_t>(options.max_connections, 1));
  for (;;) {
    auto bound = co_await bind_listener(options.host, options.port);
    if (!bound) {
      if (retry_mode) {
        log::warn(kEndpointLog, "health port unavailable during handover, retrying",
                  {{"bind", options.host}, {"port", options.port}, {"error", bound.error()}});
        co_await rt::sleep(options.retry_interval);
        continue;
      }
      log::warn(kEndpointLog, "health port unavailable, endpoint disabled",
                {{"bind", options.host}, {"port", options.port}, {"error", bound.error()}});
      co_return;
    }
    tcp::acceptor acceptor = std::move(*bound);
    // Port 0 asks the kernel for one: name the port actually bound.
    const std::uint16_t bound_port = acceptor.local_endpoint().port();
    log::info(kEndpointLog, "health endpoint listening",
              {{"bind", options.host}, {"port", bound_port}});
    if (options.on_listening) options.on_listening(bound_port);

    std::chrono::milliseconds backoff = kFirstAcceptBackoff;
    bool yielded = false;
    while (!yielded) {
      // Catches a yield raised during a backoff or before the first accept, without starting
      // another accept.
      if (options.yield.raised && options.yield.raised()) {
        yielded = true;
        break;
      }
      // The first to finish cancels the other; index 1 means the yield won. An accept error
      // arrives as a value in index 0, so it ends the race like a connection does.
      auto next = co_await (accept_next(acceptor, *slots) || wait_yield(options.yield));
      if (next.index() == 1) {
        yielded = true;
        break;
      }
      Accepted accepted = std::move(std::get<0>(next));
      if (accepted.ec) {
        log::warn(kEndpointLog, "health accept error, backing off",
                  {{"error", accepted.ec.message()}, {"backoff_ms", backoff.count()}});
        // Given back before the sleep, so a failed accept does not occupy a slot during the
        // backoff.
        accepted.permit.release();
        co_await rt::sleep(backoff);
        // Consecutive errors wait 50, 100, 200 and so on up to 3200 ms, then 5000 ms each; a
        // successful accept starts again at 50.
        backoff = std::min(backoff * 2, kMaxAcceptBackoff);
        continue;
      }
      backoff = kFirstAcceptBackoff;
      // The permit moves into the task and frees its slot when the task ends. `status` is passed
      // as a raw pointer and must outlive these tasks.
      rt::spawn(serve_connection(std::move(accepted.socket), slots, std::move(accepted.permit),
                                 options.status, options.read_deadline));
    }

    log::info(kEndpointLog, "health endpoint yielded to handover replacement");
    boost::system::error_code ignored;
    // Closing the listener frees the port before the wait begins; connections already accepted
    // have their own sockets and are still answered.
    acceptor.close(ignored);
    if (options.yield.wait_disarmed) co_await options.yield.wait_disarmed();
    // From now on a failed bind is retried even if the options did not ask for it, as the
    // replacement may still hold the port.
    retry_mode = true;
  }
}

}  // namespace tarn::health
