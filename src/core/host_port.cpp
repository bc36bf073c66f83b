/*
 * Splits a web address into host and port by plain text search, once the scheme and path are cut
 * off; a bad port or an empty host becomes a config error.
 */
#include "core/host_port.hpp"

#include <fmt/format.h>

#include "core/util.hpp"

namespace tarn::core {

std::string_view strip_web_scheme(std::string_view url) {
  for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
    if (url.starts_with(scheme)) return url.substr(scheme.size());
  }
  return url;
}

Result<HostPort> parse_host_port(std::string_view url, std::uint16_t default_port) {
  std::string_view rest = strip_web_scheme(trim(url));
  rest = rest.substr(0, rest.find('/'));
  HostPort out{std::string(rest), default_port};
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    out.host = std::string(rest.substr(0, colon));
    const std::string_view port = rest.substr(colon + 1);
    // Digits only: no sign, no blanks.
    bool digits = !port.empty();
    // An empty port, as in "a:", starts out false and is refused instead of taking the default.
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    auto p = digits ? parse_u16(port) : std::nullopt;
    if (!p) return fail(WorkerError::config(fmt::format("bad port in {}", url)));
    out.port = *p;
  }
  if (out.host.empty()) return fail(WorkerError::config(fmt::format("no host in {}", url)));
  return out;
}

}  // namespace tarn::core
