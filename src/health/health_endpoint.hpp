// The local health endpoint: a tiny HTTP/1.1 listener that answers every request with
// "200 OK" and a JSON body saying in which mode the worker runs (see HealthStatus).
//
//   rt::spawn(health::run_health_endpoint({.host = cfg.health_bind, .port = cfg.health_port}));
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/rt.hpp"
#include "health/health_status.hpp"

namespace tarn::health {

// The body for the current status: a recorded protocol mismatch first, then the mode.
std::string health_body(HealthStatus& status);
// The whole response for a body: status line, three headers, empty line, body.
std::string health_response(std::string_view body);

// The health-port hand-over of a running handover: the old worker gives its port up while
// the signal is raised and takes it back once the signal is disarmed. Each member may be
// left empty (the signal then never rises).
struct HealthYield {
  // Whether the signal is raised now.
  std::function<bool()> raised;
  // Completes when the signal may have been raised (the caller checks `raised` again).
  std::function<rt::Awaitable<void>()> wait_raised;
  // Completes once the signal is no longer armed.
  std::function<rt::Awaitable<void>()> wait_disarmed;
};

// The process-wide health-port hand-over signal. The old worker of a handover arms it while
// it hands over and disarms it when the handover ends or is aborted; the controller link
// raises it (request_health_yield) when the replacement should get the port. The endpoint
// gives the port up while raised and binds again once the signal is disarmed.
class HealthYieldSignal {
 public:
  static HealthYieldSignal& global();

  void arm();
  // Clears both flags and wakes the waiters.
  void disarm();
  // Raises the signal when armed and wakes the waiters; nothing when not armed.
  void request();
  bool armed() const { return armed_.load(std::memory_order_acquire); }
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Completes at once while raised, else after the next change; callers check the flags
  // again.
  rt::Awaitable<void> changed();
  // Completes once the signal is not armed (at once when it is not).
  rt::Awaitable<void> wait_disarmed();
  // The endpoint's view of this signal.
  HealthYield as_yield();

 private:
  void wake();
  std::atomic<bool> armed_{false};
  std::atomic<bool> raised_{false};
  rt::Notify notify_;
};

// The operations of the process's signal under their usual names.
void request_health_yield();
rt::Awaitable<void> wait_for_health_yield();

struct HealthEndpointOptions {
  std::string host{"127.0.0.1"};
  std::uint16_t port = 8001;
  // A handover replacement: a port still held by the old worker is retried every second
  // instead of disabling the endpoint.
  bool retry_mode = false;
  HealthYield yield;
  HealthStatus* status = &HealthStatus::global();
  // A connection must send its request within this time; it is closed unanswered otherwise.
  std::chrono::milliseconds read_deadline{2000};
  // Connections served at once; further ones wait in the listen backlog.
  std::size_t max_connections = 64;
  std::chrono::milliseconds retry_interval{1000};
  // Called with the bound port each time the listener is bound (tests bind port 0).
  std::function<void(std::uint16_t)> on_listening;
};

// Binds and serves until the process ends. Returns only when binding failed outside retry
// mode: the endpoint then stays off for the rest of the process.
rt::Awaitable<void> run_health_endpoint(HealthEndpointOptions options);

}  // namespace tarn::health
