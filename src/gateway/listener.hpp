// Admission and socket priority shared by the two peer-facing listeners (the data gateway
// and the model-transfer listener): a connection limit read from the environment, a
// non-waiting admission that counts refusals, and the traffic class of a socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/rt.hpp"

namespace tarn::gateway {

struct ListenerStats {
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> rejected_connections{0};
};

inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
inline constexpr std::chrono::seconds kHeaderReadTimeout{15};
// A client that lets this long pass without the kernel taking a byte of an answer (its
// receive window stays full), or without sending a byte of a request body it announced,
// loses its connection and everything the connection held.
inline constexpr std::chrono::seconds kSendProgressTimeout{60};
inline constexpr std::chrono::seconds kBodyReadProgressTimeout{60};

struct ListenerLimits {
  ListenerLimits(std::uint64_t max, std::shared_ptr<ListenerStats> listener_stats)
      : max_connections(max),
        stats(std::move(listener_stats)),
        permits(std::make_shared<rt::Semaphore>(static_cast<std::size_t>(max))) {}
  std::uint64_t max_connections;
  std::shared_ptr<ListenerStats> stats;
  std::shared_ptr<rt::Semaphore> permits;
  std::chrono::milliseconds handshake_timeout = kTlsHandshakeTimeout;
  std::chrono::milliseconds header_timeout = kHeaderReadTimeout;
  std::chrono::milliseconds send_timeout = kSendProgressTimeout;
  std::chrono::milliseconds body_read_timeout = kBodyReadProgressTimeout;
};

// One admitted connection: its permit and its place in the active count, both given back
// when the guard goes.
class ConnectionAdmission {
 public:
  ConnectionAdmission(std::shared_ptr<ListenerStats> stats, std::shared_ptr<rt::Semaphore> sem,
                      rt::Semaphore::Permit permit);
  ConnectionAdmission(ConnectionAdmission&&) noexcept = default;
  ConnectionAdmission& operator=(ConnectionAdmission&&) = delete;
  ~ConnectionAdmission();

 private:
  std::shared_ptr<ListenerStats> stats_;
  std::shared_ptr<rt::Semaphore> sem_;  // outlives the permit (declared before it)
  rt::Semaphore::Permit permit_;
};

// The variable as a decimal count in 1..=ceiling (optional "+"); unset or not UTF-8 gives
// the default silently, anything else the default and the warning "invalid listener
// connection limit; using default".
std::uint64_t parse_connection_limit(const char* variable, std::uint64_t fallback,
                                     std::uint64_t ceiling);

// Takes a permit without waiting; a full listener counts the refusal and warns "listener
// saturated; connection rejected" at the 1st, 2nd, 4th, 8th… refusal. The caller closes the
// refused socket unanswered.
std::optional<ConnectionAdmission> admit_connection(const ListenerLimits& limits,
                                                    std::string_view listener);

// SO_PRIORITY 1 and IP_TOS 0x20 for bulk (peer) traffic, else 6 and 0x88; an error only
// when both settings fail.
std::error_code set_socket_priority(int fd, bool bulk);

// How many looks the listeners' client watches have taken, all together: lets a test see
// that a watch ends instead of looking round and round.
std::uint64_t client_watch_rounds();

// Called by a relay's client watch between a look that found bytes waiting unread, but the
// client still there, and the watch's next step; tests hold the watch in it. None by default.
void set_client_watch_look_hook_for_testing(std::function<void()> hook);

// Turns Nagle's algorithm off on an accepted connection: an answer goes out as a header write
// and body writes, and each small write after the first would wait for the client's delayed
// ack. Best effort: a socket that refuses it still works, only slower.
void send_without_delay(int fd);

// Sends as much of `pieces`, in order, as the kernel takes at once, without waiting: the
// bytes sent. A full socket buffer stops it without an error (the rest is for a write that
// waits); `ec` tells any other failure.
std::size_t send_now(int fd, std::span<const std::string_view> pieces, std::error_code& ec);

}  // namespace tarn::gateway
