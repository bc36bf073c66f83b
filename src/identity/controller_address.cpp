/*
 * Turns address text into host and port, builds the worker's WebSocket URL from them, and holds a
 * process-wide release base behind a lock. Parsing drops a path silently, so
 * validate_controller_url is the separate check that reports one. Building a URL from unusable
 * text gives the placeholder instead of an error.
 */
#include "identity/controller_address.hpp"

#include <fmt/format.h>

#include "core/guarded.hpp"
#include "core/host_port.hpp"
#include "core/util.hpp"

namespace tarn::identity {
namespace {

core::Guarded<std::optional<std::string>>& release_base_slot() {
  static core::Guarded<std::optional<std::string>> slot;
  return slot;
}

constexpr std::string_view kAuthorityOnly =
    "expected authority only (scheme://host:port; the worker adds /ws/worker itself)";

}  // namespace

core::Result<ControllerAddress> parse_controller_authority(std::string_view url) {
  auto parsed = core::parse_host_port(url, kDefaultControllerPort);
  if (!parsed) return core::fail(std::move(parsed.error()));
  return ControllerAddress{std::move(parsed->host), parsed->port};
}

std::string format_controller_ws_url(std::string_view host, std::uint16_t port) {
  return fmt::format("wss://{}:{}/ws/worker", host, port);
}

std::string controller_ws_url(std::string_view address) {
  auto a = parse_controller_authority(address);
  if (!a) return std::string(kPlaceholderControllerUrl);
  return format_controller_ws_url(a->host, a->port);
}

core::Status validate_controller_url(std::string_view url) {
  std::string_view rest = core::strip_web_scheme(core::trim(url));
  // Tested before the path, since "h?x=1" has no slash and would otherwise be accepted by the
  // early return.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return core::fail(core::WorkerError::config(
        fmt::format("controller URL {} carries a query/fragment — {}", url, kAuthorityOnly)));
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view path = rest.substr(slash + 1);
  if (path.empty() || path == "ws/worker") return {};
  return core::fail(core::WorkerError::config(
      fmt::format("controller URL {} carries a path (/{}) — {}", url, path, kAuthorityOnly)));
}

void set_release_base_override(std::optional<std::string> base) {
  if (base) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    // Text made only of slashes ends up empty and clears the override, just as nullopt does.
    if (base->empty()) base.reset();
  }
  auto guard = release_base_slot().lock();
  if (guard.poisoned()) return;
  *guard = std::move(base);
}

std::optional<std::string> release_base_override() {
  auto guard = release_base_slot().lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

}  // namespace tarn::identity
