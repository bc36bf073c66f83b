/*
 * Gathers what a new session knows of the Docker engine. prepare_docker_state reads the forward
 * allow list from the environment, connects, pings once and records the outcome as a client or an
 * explanatory detail. The list parser splits at commas and hands each piece to parse_piece.
 */
#include "docker/state.hpp"

#include <cctype>

#include "core/util.hpp"

namespace tarn::docker {
namespace {

std::string state_lower_ascii(std::string_view s) {
  std::string out(s);
  // The unsigned char cast is needed because tolower is undefined for negative values other than
  // EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint16_t> decimal_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Checking for digits first rules out signs and blanks, whatever the number parser accepts.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return core::parse_u16(s);
}

ForwardAllowEntry parse_piece(std::string_view piece) {
  if (piece.starts_with('[')) {
    // In "[::1]:8080" the match is at 4, so the host is "::1" and the port text starts at 6.
    if (auto close = piece.find("]:"); close != std::string_view::npos) {
      return {state_lower_ascii(piece.substr(1, close - 1)), decimal_port(piece.substr(close + 2))};
    }
    if (piece.ends_with(']')) return {state_lower_ascii(piece.substr(1, piece.size() - 2)), {}};
  }
  const auto first = piece.find(':');
  // Two or more colons mean a bare IPv6 address such as "::1", which is kept whole as the host.
  if (first != std::string_view::npos && piece.find(':', first + 1) == std::string_view::npos) {
    if (auto port = decimal_port(piece.substr(first + 1))) {
      return {state_lower_ascii(piece.substr(0, first)), port};
    }
  }
  return {state_lower_ascii(piece), {}};
}

}  // namespace

std::vector<ForwardAllowEntry> parse_forward_allow_list(std::string_view value) {
  std::vector<ForwardAllowEntry> out;
  while (true) {
    const auto comma = value.find(',');
    std::string_view piece = core::trim(value.substr(0, comma));
    // "Web:80,,db" gives "web" with port 80 and "db" without a port.
    if (!piece.empty()) out.push_back(parse_piece(piece));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

ImageStoreReconnect& ImageStoreReconnect::global() {
  static ImageStoreReconnect mark;
  return mark;
}

rt::Awaitable<DockerState> prepare_docker_state(bool process_runtime,
                                                std::chrono::steady_clock::duration ping_limit) {
  DockerState state;
  state.process_runtime = process_runtime;
  if (auto v = core::env_nonempty("TARN_HTTP_FORWARD_ALLOWED_HOSTS")) {
    state.forward_allow = parse_forward_allow_list(*v);
  }
  auto client = connect_docker();
  std::optional<DockerClient> pinging;
  // The limit belongs to a client, so the ping gets its own on the same socket. It is filled
  // exactly when the connection succeeded, which the dereference below relies on.
  if (client) pinging.emplace(client->socket_path(), ping_limit);
  if (!client) {
    state.detail = client.error();
  } else if (auto pong = co_await pinging->ping(); !pong) {
    state.detail = std::string(kPingFailedPrefix) + pong.error().text;
    state.ping_unanswered = true;
  } else {
    state.detail = std::string(kDetailReachable);
    state.client = std::move(*client);
  }
  // Comes last because it replaces whatever detail the connection or ping left; the client and
  // ping_unanswered stay as set.
  if (process_runtime) state.detail = std::string(kDetailProcessRuntime);
  co_return state;
}

}  // namespace tarn::docker
