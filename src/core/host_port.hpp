// Host and port of an address written as a web URL or as a bare "host[:port]": the one
// reading of such addresses, for the areas that connect to them and those that only need
// their host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarn::core {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// The text after a leading "wss://", "https://", "ws://" or "http://"; the text itself when
// it has none of them.
std::string_view strip_web_scheme(std::string_view url);

// Trims, drops a web scheme (strip_web_scheme) and any path, splits at the first ":" (the
// default port without one; only decimal digits after it). Config "no host in {}" /
// "bad port in {}".
Result<HostPort> parse_host_port(std::string_view url, std::uint16_t default_port);

}  // namespace tarn::core
