/*
 * Turns the four handover variables into one checked value, reading them all as trimmed text
 * before converting the numbers. One bad or absent variable voids the whole set, so callers see
 * either a complete handover or none.
 */
#include "selfupdate/handover_env.hpp"

#include <charconv>
#include <limits>
#include <string_view>

#include "core/util.hpp"

namespace tarn::selfupdate {
namespace {

std::optional<std::int32_t> parse_pid(std::string_view text) {
  // std::from_chars does not accept a leading plus, so one is removed: "+42" gives 42. Trailing
  // characters, zero, negative numbers and values beyond 32 bits, such as "2147483648", are
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// The value without the white space around it; nothing when unset, not UTF-8 or blank.
std::optional<std::string> trimmed_env(const char* name) {
  auto value = core::env_nonempty(name);
  if (!value) return std::nullopt;
  const std::string_view text = core::trim_unicode(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<HandoverEnv> read_handover_env() {
  auto generation = trimmed_env(kHandoverGenerationVar);
  auto token = trimmed_env(kHandoverTokenVar);
  auto port_text = trimmed_env(kHandoverGatewayPortVar);
  auto pid_text = trimmed_env(kHandoverOldPidVar);
  if (!generation || !token || !port_text || !pid_text) return std::nullopt;
  auto port = core::parse_u16(*port_text);
  auto pid = parse_pid(*pid_text);
  if (!port || *port == 0 || !pid) return std::nullopt;
  return HandoverEnv{std::move(*generation), std::move(*token), *port, *pid};
}

}  // namespace tarn::selfupdate
