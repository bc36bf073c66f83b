/*
 * Answers what other code asks about the gateway from the environment, the identity directory and
 * a few process-wide objects. The bound port and its wake-up work as a pair: the port is the fact
 * and the wake-up only a hint to look again, so whoever binds must store the port before
 * notifying.
 */
#include "gateway/facts.hpp"

#include <cstdlib>

#include "core/fs.hpp"
#include "core/util.hpp"

namespace tarn::gateway {
namespace {

// Identity files are small; a larger one is not ours.
constexpr std::size_t kKeyFileLimit = 1 << 20;

// Zero doubles as the "no usable value" result of env_u16, so an explicit 0 also yields the
// fallback: TARN_DATA_PORT=0 gives 8300.
std::uint16_t port_env_or(const char* name, std::uint16_t fallback) {
  const std::uint16_t p = core::env_u16(name, 0);
  return p == 0 ? fallback : p;
}

}  // namespace

bool resolve_data_gateway_switch(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string v = *value;
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v != "off";
}

bool data_gateway_enabled() {
  const char* raw = std::getenv("TARN_DATA_GATEWAY");
  if (raw == nullptr || !core::is_valid_utf8(raw)) return true;
  return resolve_data_gateway_switch(std::string(raw));
}

std::uint16_t data_port_from_env() {
  return port_env_or("TARN_DATA_PORT", kDefaultDataPort);
}

std::uint16_t data_gateway_port(std::optional<std::uint16_t> handover_port) {
  // A handover port is taken as given, even 0; the fallback applies only to the environment's
  // value.
  return handover_port ? *handover_port : data_port_from_env();
}

std::uint16_t model_transfer_port() {
  return port_env_or("TARN_MODEL_TRANSFER_PORT", kDefaultModelTransferPort);
}

std::optional<std::string> read_data_gateway_key(const std::filesystem::path& identity_dir) {
  auto text = core::read_named_file(identity_dir / kDataGatewayKeyFile, kKeyFileLimit);
  // Trimming serves only the blank test; the text returned keeps its surrounding whitespace.
  if (!text || !core::is_valid_utf8(*text) || core::trim(*text).empty()) return std::nullopt;
  return std::move(*text);
}

std::atomic<std::uint16_t>& gateway_bound_port() {
  static std::atomic<std::uint16_t> port{0};
  return port;
}

// The wake-ups are never destroyed: a task parked on one at exit holds runtime objects that
// are gone by the time static destructors run.
rt::Notify& data_gateway_bound() {
  static auto* n = new rt::Notify;
  return *n;
}

rt::Notify& credentials_changed() {
  static auto* n = new rt::Notify;
  return *n;
}

rt::Notify& model_transfer_token_changed() {
  static auto* n = new rt::Notify;
  return *n;
}

rt::Awaitable<bool> wait_data_gateway_bound(std::chrono::milliseconds limit) {
  // Fixed once, so repeated wake-ups cannot stretch the total wait beyond the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so a port that is already bound gives true even with a limit of
    // 0.
    if (gateway_bound_port().load(std::memory_order_acquire) != 0) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    // The outcome is ignored on purpose: after a wake-up or a timeout the loop rereads the port
    // and decides from that.
    co_await rt::timeout(deadline - now, data_gateway_bound().wait());
  }
}

}  // namespace tarn::gateway
