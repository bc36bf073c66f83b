// The outbound HTTP client of model downloads: one libcurl multi handle (with a share handle
// for DNS answers and TLS sessions) whose connection pool every download of a plan shares,
// driven by the runtime's sockets and timers on a strand of its own; no thread per transfer.
// A response hands its body out in chunks; a consumer that falls behind pauses the transfer
// instead of letting the buffer grow.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt.hpp"

namespace tarn::staging {

struct TransferClientSettings {
  std::string user_agent = "tarnwell-worker";
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A transfer slower than low_speed_bytes per second for this long fails; 0 s: never.
  std::chrono::seconds low_speed_time{std::chrono::seconds(60)};
  std::uint64_t low_speed_bytes = 1;
  // 0: libcurl's default (no limit).
  long max_host_connections = 0;
  long max_total_connections = 0;
  // TCP keep-alive probes start after this long idle.
  std::chrono::seconds keepalive_idle{60};
  // Pooled connections idle longer than this are closed rather than reused.
  std::chrono::seconds max_idle_time{118};
  // Connections the pool keeps open between transfers; 0: libcurl's default. libcurl keeps
  // one pool, so this caps the idle connections of every host together.
  long max_idle_connections = 0;
  // Redirects followed (the hub sends file requests to its storage); 0 follows none.
  long max_redirects = 5;
};

class ResponseStream;

class TransferClient {
 public:
  // `hold`, when given, is kept until the client has ended: the client dropped, every
  // transfer removed and every connection, pooled ones included, closed.
  static std::shared_ptr<TransferClient> make(TransferClientSettings settings = {},
                                              std::shared_ptr<const void> hold = {});
  ~TransferClient();
  TransferClient(const TransferClient&) = delete;
  TransferClient& operator=(const TransferClient&) = delete;

  // Sends a GET with the extra header lines ("Name: value") and waits for the final
  // response's head; a failure to connect, send or receive the head is its text.
  rt::Awaitable<std::expected<std::unique_ptr<ResponseStream>, std::string>> get(
      std::string url, std::vector<std::string> headers);

  const TransferClientSettings& settings() const;

  struct Impl;

 private:
  TransferClient(TransferClientSettings settings, std::shared_ptr<const void> hold);
  std::shared_ptr<Impl> impl_;
};

// One response: its head, then its body in chunks. Dropping it ends the transfer.
class ResponseStream {
 public:
  struct Transfer;
  explicit ResponseStream(std::shared_ptr<Transfer> t);
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  unsigned status() const;
  // The first header of that name (compared ignoring case), value trimmed.
  std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body; an empty string at its end; the failure text of a body that
  // broke off.
  rt::Awaitable<std::expected<std::string, std::string>> next();

 private:
  std::shared_ptr<Transfer> t_;
};

}  // namespace tarn::staging
