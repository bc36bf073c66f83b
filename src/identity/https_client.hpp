// The small HTTPS client enrollment and renewal share: pinned TLS, a 10 s connect limit,
// a whole-request limit, JSON bodies, and responses of at most 1 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/error.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "identity/pinned_tls.hpp"

namespace tarn::identity {

inline constexpr std::size_t kMaxControllerResponseBytes = 1 << 20;
inline constexpr std::string_view kResponseTooLarge = "enrollment HTTPS response exceeds 1 MiB";
inline constexpr std::chrono::seconds kControllerConnectTimeout{10};
inline constexpr std::chrono::seconds kControllerRequestTimeout{30};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // UTF-8, invalid sequences replaced
};

// A transport failure before a complete response arrived.
struct HttpsTransportError {
  enum class Cause {
    Timeout,           // connect or request limit
    ResponseTooLarge,  // head or body beyond the 1 MiB budget
    Build,             // the client could not be set up
    Tls,               // handshake or TLS-layer failure, including pin refusals
    Os,                // operating-system I/O error (refused, reset, unresolvable, ...)
    Protocol,          // anything else (malformed HTTP, ...)
  };
  Cause cause;
  std::string message;
  int os_error = 0;
};

// Timeout → Io; size → Io "enrollment HTTPS response exceeds 1 MiB"; build, TLS or a
// message naming the missing pin → Tls; OS errors → Io; the rest → WebSocket.
core::WorkerError map_controller_https_error(const HttpsTransportError& e);

class ControllerHttpsClient {
 public:
  ControllerHttpsClient(PinnedTlsConfigPtr config, std::chrono::milliseconds request_timeout,
                        std::chrono::milliseconds connect_timeout = kControllerConnectTimeout)
      : config_(std::move(config)),
        request_timeout_(request_timeout),
        connect_timeout_(connect_timeout) {}

  // POST "https://{host}:{port}{path}" with content type "application/json".
  rt::Awaitable<std::expected<HttpResponse, HttpsTransportError>> post_json(std::string host,
                                                                            std::uint16_t port,
                                                                            std::string path,
                                                                            std::string body) const;

 private:
  PinnedTlsConfigPtr config_;
  std::chrono::milliseconds request_timeout_;
  std::chrono::milliseconds connect_timeout_;
};

inline ControllerHttpsClient build_controller_https_client(
    PinnedTlsConfigPtr config, std::chrono::milliseconds request_timeout) {
  return ControllerHttpsClient(std::move(config), request_timeout);
}

// One JSON POST with the 30 s limit; transport failures mapped to WorkerError.
rt::Awaitable<core::Result<HttpResponse>> post_enrollment_json(std::string host, std::uint16_t port,
                                                               std::string path, std::string body,
                                                               PinnedTlsConfigPtr config);

// Replaces invalid UTF-8 sequences with U+FFFD.
using core::utf8_lossy;

}  // namespace tarn::identity
