// What the rest of the worker reads of the data gateway without starting it: the switch,
// the ports, the key file, the bound port and the process-wide wake-ups around them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt.hpp"

namespace tarn::gateway {

inline constexpr std::string_view kDataGatewayKeyFile = "data_gateway_key.pem";
inline constexpr std::string_view kDataGatewayCertFile = "data_gateway_cert.pem";
inline constexpr std::string_view kDataTokenFile = "data_token";
inline constexpr std::string_view kMetricsScrapeTokenFile = "metrics_scrape_token";
inline constexpr std::string_view kModelTransferTokenFile = "model_transfer_token";
inline constexpr std::uint16_t kDefaultDataPort = 8300;
inline constexpr std::uint16_t kDefaultModelTransferPort = 8301;

// False exactly when TARN_DATA_GATEWAY is "off" in any letter case.
bool resolve_data_gateway_switch(const std::optional<std::string>& value);
// TARN_DATA_GATEWAY through resolve_data_gateway_switch.
bool data_gateway_enabled();
// TARN_DATA_PORT (decimal, optional "+"); 8300 when unset, not UTF-8, unparsable or 0.
std::uint16_t data_port_from_env();
// A handover replacement's gateway port when given, else data_port_from_env.
std::uint16_t data_gateway_port(std::optional<std::uint16_t> handover_port);
// TARN_MODEL_TRANSFER_PORT; 8301 when unset/0/bad.
std::uint16_t model_transfer_port();

// data_gateway_key.pem of the directory as read; nothing when missing, unreadable or blank.
std::optional<std::string> read_data_gateway_key(const std::filesystem::path& identity_dir);

// DATA_GATEWAY_BOUND_PORT: 0 until the gateway has bound, then its port (release store,
// acquire load).
std::atomic<std::uint16_t>& gateway_bound_port();
// DATA_GATEWAY_BOUND: woken (one permit kept) each time the gateway binds.
rt::Notify& data_gateway_bound();

// CREDENTIALS_CHANGED: the link wrote data_gateway_cert.pem and data_token, or
// metrics_scrape_token. One wake-up is kept, so a busy watcher returns from its next wait.
rt::Notify& credentials_changed();
// MODEL_TRANSFER_TOKEN_CHANGED: model_transfer_token.
rt::Notify& model_transfer_token_changed();

}  // namespace tarn::gateway

namespace tarn::gateway {

// True once DATA_GATEWAY_BOUND_PORT is non-zero, waiting on DATA_GATEWAY_BOUND at most
// `limit`; false when the limit passes first.
rt::Awaitable<bool> wait_data_gateway_bound(std::chrono::milliseconds limit);

}  // namespace tarn::gateway
