/*
 * Builds the complete HTTP answer for a refusal from its kind alone. One lookup gives the status,
 * code and message text; the response builder fills in the messages that carry a value, wraps them
 * in the JSON error object and adds the header that some kinds need. Nothing is kept between
 * calls.
 */
#include "gateway/error_response.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace tarn::gateway {
namespace {

// The views point at string literals, so a copy stays valid after the lookup returns.
struct KindFacts {
  unsigned status;
  std::string_view code;
  std::string_view message;
};

KindFacts facts_of(GatewayErrorKind::Kind k) {
  using K = GatewayErrorKind;
  switch (k) {
    case K::Unauthorized:
      return {401, "unauthorized", "missing or invalid data token"};
    case K::NotFound:
      return {404, "not_found", "no such engine route"};
    case K::BadGateway:
      return {502, "bad_gateway", "engine unavailable: {}"};
    case K::PayloadTooLarge:
      return {413, "payload_too_large", "request body exceeds the {}-byte cap"};
    case K::Forbidden:
      return {403, "forbidden", "peer file serving is forbidden"};
    case K::TooManyRequests:
      return {429, "too_many_requests", "another peer transfer session is active"};
    case K::RangeNotSatisfiable:
      return {416, "range_not_satisfiable", "invalid byte range"};
    case K::RegistryUnauthorized:
      return {401, "unauthorized", "registry authentication required"};
    case K::MethodNotAllowed:
      return {405, "method_not_allowed", "method not allowed"};
    // Leaves the switch for the return below, which therefore also answers a value outside the
    // enumerators; without a default label the compiler can warn about an unlisted kind.
    case K::GatewayDraining:
      break;
  }
  return {503, "gateway_draining", "gateway generation is draining"};
}

}  // namespace

GatewayResponse gateway_error_response(const GatewayErrorKind& kind) {
  const KindFacts f = facts_of(kind.kind);
  std::string message;
  // The table's text for these two kinds still holds a bare "{}", so it is formatted from a second
  // literal here; a change of wording must touch both places.
  if (kind.kind == GatewayErrorKind::BadGateway) {
    message = fmt::format("engine unavailable: {}", kind.detail);
  } else if (kind.kind == GatewayErrorKind::PayloadTooLarge) {
    message = fmt::format("request body exceeds the {}-byte cap", kRelayBodyCap);
  } else {
    message = std::string(f.message);
  }
  json::Object inner;
  inner.emplace("message", message);
  inner.emplace("type", "gateway_error");
  inner.emplace("code", f.code);
  json::Object outer;
  outer.emplace("error", std::move(inner));

  GatewayResponse r;
  r.status = f.status;
  r.headers.emplace_back("content-type", "application/json");
  switch (kind.kind) {
    case GatewayErrorKind::TooManyRequests:
      r.headers.emplace_back("retry-after", "1");
      break;
    case GatewayErrorKind::RangeNotSatisfiable:
      r.headers.emplace_back("content-range", fmt::format("bytes */{}", kind.file_size));
      break;
    case GatewayErrorKind::RegistryUnauthorized:
      r.headers.emplace_back("www-authenticate", R"(Basic realm="tarn")");
      break;
    default:
      break;
  }
  r.body = json::write(outer);
  return r;
}

}  // namespace tarn::gateway
