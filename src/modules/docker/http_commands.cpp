// cmd:health_check and cmd:http_forward: payloads read here, the HTTP work in docker/forward.
#include "docker/forward.hpp"
#include "link/payload.hpp"

namespace jd = tarn::json::jd;
#include "modules/docker/docker_module.hpp"

namespace tarn::modules::docker {

using link::ModuleError;

// All three fields are required, and a payload that does not read ends the command before any
// probe is made. A passed check answers null; a failed one carries the checker's text as a plain
// message.
rt::Awaitable<HandlerResult> health_check_command(const RawPayload& p,
                                                  tarn::docker::HealthCheckTiming timing) {
  std::uint16_t port = 0;
  std::string path;
  std::uint64_t timeout_ms = 0;
  auto ok = link::read_payload_record(
      p, "HealthCheckPayload",
      {jd::required("port", port, jd::u16_value()), jd::required("path", path, jd::string_value()),
       jd::required("timeoutMs", timeout_ms, jd::u64_value())});
  if (!ok) co_return std::unexpected(ok.error());
  auto r = co_await tarn::docker::health_check(port, std::move(path), timeout_ms, timing);
  if (!r) co_return std::unexpected(ModuleError::message(std::move(r.error())));
  co_return json::Value(nullptr);
}

// The allow list arrives by value and moves on into the forwarder, so the running request does not
// depend on the module's copy.
rt::Awaitable<HandlerResult> http_forward_command(
    const RawPayload& p, std::vector<tarn::docker::ForwardAllowEntry> allow,
    std::chrono::milliseconds request_limit) {
  tarn::docker::ForwardRequest request;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  auto ok = link::read_payload_record(
      p, "HttpForwardPayload",
      {jd::required("url", request.url, jd::string_value()),
       jd::required("method", request.method, jd::string_value()),
       jd::optional("headers", headers, jd::map_value(jd::string_value())),
       jd::optional("body", request.body, jd::string_value())});
  if (!ok) co_return std::unexpected(ok.error());
  // Absent headers leave the request's default in place, so leaving them out is not an error.
  if (headers) request.headers = std::move(*headers);
  auto r = co_await tarn::docker::http_forward(std::move(request), std::move(allow), request_limit);
  if (!r) {
    // The forwarder decides whether the payload is at fault. Its flag only picks the error kind
    // here, and the text is kept in both cases.
    co_return std::unexpected(r.error().bad_payload ? ModuleError::bad_payload(r.error().text)
                                                    : ModuleError::message(r.error().text));
  }
  co_return std::move(*r);
}

}  // namespace tarn::modules::docker
