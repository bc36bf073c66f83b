#include "selfupdate/handover_env.hpp"

#include <charconv>
#include <limits>
#include <string_view>

#include "core/util.hpp"

namespace tarn::selfupdate {
namespace {

std::optional<std::int32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<HandoverEnv> read_handover_env() {
  auto generation = core::env_nonempty(kHandoverGenerationVar);
  auto token = core::env_nonempty(kHandoverTokenVar);
  auto port_text = core::env_nonempty(kHandoverGatewayPortVar);
  auto pid_text = core::env_nonempty(kHandoverOldPidVar);
  if (!generation || !token || !port_text || !pid_text) return std::nullopt;
  auto port = core::parse_u16(*port_text);
  auto pid = parse_pid(*pid_text);
  if (!port || *port == 0 || !pid) return std::nullopt;
  return HandoverEnv{std::move(*generation), std::move(*token), *port, *pid};
}

}  // namespace tarn::selfupdate
