// HTTP reached on the controller's behalf: `cmd:http_forward` to loopback and allow-listed
// hosts (every redirect hop checked again by our own code, link-local never), and the
// loopback health check. libcurl runs on the blocking pool; a dropped command ends its
// transfer at the client's next progress call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "docker/state.hpp"

namespace tarn::docker {

inline constexpr std::size_t kForwardBodyCap = 8388608;
inline constexpr std::size_t kMaxForwardRedirects = 5;
inline constexpr std::chrono::seconds kForwardRequestLimit{300};

// Nothing when the URL may be reached; else the refusal text.
std::optional<std::string> check_forward_url(std::string_view url,
                                             const std::vector<ForwardAllowEntry>& allow);

struct ForwardError {
  bool bad_payload = false;  // a refused URL, method or header (shown as "bad payload: {}")
  std::string text;
};

struct ForwardRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// {status, headers, body}: header names lower-cased, only values of visible ASCII, the last
// of a repeated name wins; the body as UTF-8 with U+FFFD.
rt::Awaitable<std::expected<json::Value, ForwardError>> http_forward(
    ForwardRequest request, std::vector<ForwardAllowEntry> allow,
    std::chrono::milliseconds request_limit = kForwardRequestLimit);

struct HealthCheckTiming {
  std::chrono::milliseconds attempt_limit{5000};
  std::chrono::milliseconds retry_wait{5000};
};

// GET "http://127.0.0.1:{port}{path}" until a 2xx answer (at least one attempt), waiting
// between attempts while `timeout_ms` has not passed; else "health check on port {}{} timed
// out after {}ms".
rt::Awaitable<std::expected<void, std::string>> health_check(std::uint16_t port, std::string path,
                                                             std::uint64_t timeout_ms,
                                                             HealthCheckTiming timing = {});

}  // namespace tarn::docker
