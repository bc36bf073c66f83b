// Engine readiness: one GET of the recipe's health path, ready on a 2xx status.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/rt.hpp"

namespace tarn::engine {

// How long one readiness request may take to answer.
inline constexpr std::chrono::seconds kEngineProbeTimeout{5};

class ProbeClient {
 public:
  virtual ~ProbeClient() = default;
  // The response status, or nothing on a connection error or time-out.
  virtual rt::Awaitable<std::optional<unsigned>> get_status(std::string host, std::uint16_t port,
                                                            std::string path) = 0;
};

// A client whose every request ends within `timeout`; the error is the client's text.
using ProbeClientFactory = std::function<std::expected<std::unique_ptr<ProbeClient>, std::string>(
    std::chrono::steady_clock::duration timeout)>;
std::expected<std::unique_ptr<ProbeClient>, std::string> make_probe_client(
    std::chrono::steady_clock::duration timeout);
// Replaces the factory (nullptr restores the plain HTTP/1.1 client).
void set_probe_client_factory_for_testing(ProbeClientFactory factory);

// "http://{host}:{port}{path}", the address the probe asks.
std::string probe_address(std::string_view host, std::uint16_t port, std::string_view path);

}  // namespace tarn::engine
