// Every request of the data gateway: registry requests to the registry handler, the
// model-file path refused, the rest authenticated by bearer token and relayed to the
// engine that listens on the named host port of this node.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt.hpp"
#include "gateway/credentials.hpp"
#include "gateway/error_response.hpp"
#include "gateway/http.hpp"
#include "gateway/peer_files.hpp"

namespace tarn::gateway {

// The engine's answer: status and headers as sent, the body still to be read.
struct RelayResponse {
  unsigned status = 0;
  HeaderList headers;
  std::unique_ptr<ResponseStream> body;  // empty when the answer has no body
};

struct RelayRequest {
  std::string host;  // the engine host
  std::uint16_t port = 0;
  std::string method;
  std::string target;  // engine path and query
  // As they go to the engine: no host, length or connection fields, which the relay
  // writes itself.
  HeaderList headers;
  std::string body;
};

// Sends one request to an engine over plain HTTP, straight to its address: no proxy from
// the environment, no redirect followed, no time-out of its own. The error is the
// client's text.
class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual rt::Awaitable<std::expected<RelayResponse, std::string>> send(RelayRequest request) = 0;
};
std::shared_ptr<RelayClient> make_relay_client();

struct GatewayState;
// The registry endpoint ("/v2/" and below), reached before any bearer check.
using RegistryHandler = std::function<rt::Awaitable<GatewayResponse>(
    const GatewayRequest&, std::shared_ptr<const GatewayState>, std::optional<std::string>)>;

// One per gateway start, shared by its connections.
struct GatewayState {
  std::shared_ptr<GatewayHandles> handles;
  std::shared_ptr<RelayClient> relay;
  std::filesystem::path manifest_path;
  RegistryHandler registry;  // unset: "/v2/" answers 404
  // The registry's blob downloads of every peer queue behind this one clock, apart from the
  // model-transfer listener's.
  std::shared_ptr<PeerServePacer> registry_pacer = std::make_shared<PeerServePacer>();
};

// Never fails: every refusal is a gateway_error_response.
rt::Awaitable<GatewayResponse> route_gateway_request(const GatewayRequest& request,
                                                     RequestBody& body,
                                                     std::shared_ptr<const GatewayState> state,
                                                     std::optional<std::string> peer_node_id);

// Every visible-ASCII "connection" value split at ",", trimmed, lower-cased, empties dropped.
std::vector<std::string> connection_header_tokens(const HeaderList& headers);
// Whether a header of that name (any case) is the connection's own, given those tokens.
bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& tokens);

// Path segments percent-decoded; Forbidden at the first that does not decode as UTF-8, is
// empty, ".", "..", or holds "/", "\" or NUL once decoded.
std::expected<std::vector<std::string>, GatewayErrorKind> split_request_path(std::string_view path);

// "/engine/{port}{engine path}" → the port and the engine path (query kept).
struct EngineTarget {
  std::uint16_t port = 0;
  std::string path;
};
std::optional<EngineTarget> parse_engine_target(std::string_view target);

}  // namespace tarn::gateway
