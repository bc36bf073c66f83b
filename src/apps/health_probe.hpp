// Whether a freshly started hosted application container serves: docker's own view (state
// and healthcheck) plus a plain HTTP/1.0 "GET /health" on the application's port, tried once
// a second for a minute. An application that runs but cannot be reached is accepted unless
// docker saw it restarting. Blocking: runs on the apply's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "manifest/manifest.hpp"

namespace tarn::apps {

struct ProbeResult {
  bool healthy = false;
  std::string detail;
  bool operator==(const ProbeResult&) const = default;
};

struct ProbeTimings {
  std::chrono::seconds deadline{60};
  std::chrono::milliseconds pause{1000};
};

// The apply takes the probe as a function value, so the database recovery can run it on
// the previous container.
using HealthProbe = std::function<ProbeResult(const manifest::Manifest&, const std::string&)>;

// The port probed: mode exactly "worker" → TARN_WORKER_HEALTH_PORT (8001); else TARN_PORT,
// then PORT (8080); the first manifest `env` value that reads as a u16 as written.
std::uint16_t app_health_port(const manifest::Manifest& m);

ProbeResult probe_app_health(const manifest::Manifest& m, const std::string& name,
                             ProbeTimings timings = {});

// One HTTP attempt against "{host}:{port}": healthy on 200, else the note for this attempt.
ProbeResult http_health_attempt(const std::string& host, std::uint16_t port);

}  // namespace tarn::apps
