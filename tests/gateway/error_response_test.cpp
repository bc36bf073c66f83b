/*
 * Pins the wire form of the gateway's own error answers. A table pairs error kinds with the exact
 * status, JSON body and, for some, one extra header, and passes each through
 * gateway_error_response. A second test sends detail text that needs escaping and parses the body
 * back, since there the meaning counts and not the spelling.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "gateway/error_response.hpp"

namespace tarn::gateway {
namespace {

// Gives an owned copy, or nullopt when the header is absent, so comparing the result with an
// expected text fails on a missing header without dereferencing anything.
std::optional<std::string> header_of(const GatewayResponse& r, std::string_view name) {
  if (auto v = find_header(r.headers, name)) return std::string(*v);
  return std::nullopt;
}

TEST(GatewayErrorResponse, EachKindHasItsStatusCodeMessageAndHeader) {
  using K = GatewayErrorKind;
  struct Case {
    GatewayErrorKind kind;
    unsigned status;
    std::string body;
    std::string_view header = {};
    std::string_view header_value = {};
  };
  for (
      const Case& c : std::initializer_list<Case>{
          {{K::Unauthorized},
           401,
           R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})"},
          {{K::NotFound},
           404,
           R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})"},
          {K::bad_gateway("Connection refused"), 502,
           R"({"error":{"message":"engine unavailable: Connection refused","type":"gateway_error","code":"bad_gateway"}})"},
          {{K::PayloadTooLarge},
           413,
           R"({"error":{"message":"request body exceeds the 67108864-byte cap","type":"gateway_error","code":"payload_too_large"}})"},
          {{K::Forbidden},
           403,
           R"({"error":{"message":"peer file serving is forbidden","type":"gateway_error","code":"forbidden"}})"},
          {{K::TooManyRequests},
           429,
           R"({"error":{"message":"another peer transfer session is active","type":"gateway_error","code":"too_many_requests"}})",
           "retry-after",
           "1"},
          {K::range_not_satisfiable(1000), 416,
           R"({"error":{"message":"invalid byte range","type":"gateway_error","code":"range_not_satisfiable"}})",
           "content-range", "bytes */1000"},
          {{K::RegistryUnauthorized},
           401,
           R"({"error":{"message":"registry authentication required","type":"gateway_error","code":"unauthorized"}})",
           "www-authenticate",
           R"(Basic realm="tarn")"},
          {{K::MethodNotAllowed},
           405,
           R"({"error":{"message":"method not allowed","type":"gateway_error","code":"method_not_allowed"}})"},
          {{K::GatewayDraining},
           503,
           R"({"error":{"message":"gateway generation is draining","type":"gateway_error","code":"gateway_draining"}})"},
      }) {
    SCOPED_TRACE(c.body);
    const GatewayResponse r = gateway_error_response(c.kind);
    EXPECT_EQ(r.status, c.status);
    // Compared as text, so the key order message, type, code and the absence of spaces are part of
    // what clients are promised.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header_of(r, "content-type"), "application/json");
    // The count also catches a header the table does not expect: 1 is content-type alone, 2 adds
    // the row's own.
    EXPECT_EQ(r.headers.size(), c.header.empty() ? 1u : 2u);
    if (!c.header.empty()) {
      EXPECT_EQ(header_of(r, c.header), std::string(c.header_value));
    }
  }
}

TEST(GatewayErrorResponse, DetailWithQuotesAndNewlinesStaysValidJson) {
  const GatewayResponse r =
      gateway_error_response(GatewayErrorKind::bad_gateway("say \"no\"\nthen stop"));
  auto v = json::parse(r.body);
  // Must stop the test here, as the next line dereferences the parsed value. An unescaped quote or
  // raw newline in the body would make it invalid JSON.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("error").at("message").as_string(), "engine unavailable: say \"no\"\nthen stop");
}

}  // namespace
}  // namespace tarn::gateway
