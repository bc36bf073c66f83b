// The one shape of every gateway refusal: status by kind, a few kind-specific headers, and
// {"error":{"message","type":"gateway_error","code"}}. Clients branch on status and code.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "gateway/http.hpp"

namespace tarn::gateway {

// The fixed cap of a relayed request body, also named in the 413 message.
inline constexpr std::size_t kRelayBodyCap = 67108864;

struct GatewayErrorKind {
  enum Kind {
    Unauthorized,
    NotFound,
    BadGateway,
    PayloadTooLarge,
    Forbidden,
    TooManyRequests,
    RangeNotSatisfiable,
    RegistryUnauthorized,
    MethodNotAllowed,
    GatewayDraining,
  };
  Kind kind;
  std::string detail;           // BadGateway
  std::uint64_t file_size = 0;  // RangeNotSatisfiable

  static GatewayErrorKind bad_gateway(std::string detail) {
    return {BadGateway, std::move(detail), 0};
  }
  static GatewayErrorKind range_not_satisfiable(std::uint64_t size) {
    return {RangeNotSatisfiable, {}, size};
  }
};

GatewayResponse gateway_error_response(const GatewayErrorKind& kind);

}  // namespace tarn::gateway
