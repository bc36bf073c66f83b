// The reachability probe of another node's model-transfer listener: one plain HTTP request
// for the probe path, answered by a code, a sentence naming the address, the latency and
// the status read.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::modules::model_transfer {

struct ProbeRequest {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t timeout_ms = 0;
};

struct ProbeOutcome {
  std::string code;
  std::string detail;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint16_t> http_status;
  json::Value to_json() const;
};

inline constexpr std::chrono::milliseconds kMinProbeTimeout{100};
inline constexpr std::chrono::milliseconds kMaxProbeTimeout{10000};
inline constexpr std::size_t kProbeHeaderLimit = 4096;

// Turns a host and port into addresses to try in order, or the resolver's error text. The
// system one takes IP literals as they are and asks getaddrinfo for names.
using ProbeResolver = std::function<
    rt::Awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>(
        std::string host, std::uint16_t port)>;
ProbeResolver system_probe_resolver();

// Every outcome, failures included, is a value; nothing throws but cancellation.
rt::Awaitable<ProbeOutcome> probe_model_transfer(ProbeRequest request, ProbeResolver resolver);

}  // namespace tarn::modules::model_transfer
